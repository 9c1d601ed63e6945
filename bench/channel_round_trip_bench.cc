// The channel's round trip over its socket: "endProxyLifecycleTransaction"
// with an unknown token against a running talven-host (TALVEN_HOST, started
// here in a throw-away sandbox), beside a bare echo server on the same kind
// of Unix stream socket that answers the same frames with replies of the same
// size, both measured in this run with 1 and with 16 concurrent clients.
// The two are measured in alternating rounds, so that a change in the
// machine's load falls on both; each figure is printed as the minimum and
// the median over the rounds, beside the echo's, with its goal.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel/core_process_socket.h"
#include "platform/flutter/channel_client.h"
#include "platform/flutter/channel_frame.h"
#include "platform/flutter/channel_socket_server.h"
#include "platform/flutter/standard_codec.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using talven::platform::UniqueFd;
using talven::platform::Bytes;
using talven::platform::flutter::ChannelClient;
using talven::platform::flutter::EncodableMap;
using talven::platform::flutter::EncodableValue;
using Clock = std::chrono::steady_clock;

constexpr char kChannel[] = "talven/core_process";
// Made by each client on its own connection, not shared out: 16 clients make 3,200 of these before
// the clock starts.
constexpr int kWarmUpCalls = 200;
// Calls measured for each round of a figure, spread over its clients.
constexpr int kMeasuredCalls = 8'000;
// Odd, so the median of a figure is a value really measured: the fourth of seven once sorted.
constexpr int kRounds = 7;
// The host's median latency at most this many times the bare echo's.
constexpr double kGoalMedianRatio = 1.5;
// Against the echo that makes the host's two thread hops: what the channel
// adds over the hops it cannot avoid.
constexpr double kGoalMedianRatioOverTheHops = 1.2;

// The same bytes serve the probe of the host and every measured call, so all servers decode an
// identical request.
Bytes requestMessage() {
  EncodableMap arguments{{EncodableValue("token"), EncodableValue("unknown")}};
  return talven::platform::flutter::encodeMethodCall({"endProxyLifecycleTransaction", EncodableValue(arguments)});
}

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "talven-bench-channel: %s\n", message.c_str());
  std::exit(1);
}

// The least a server can do: one thread polling its connections, answering
// every request frame at once with a reply of `reply` bytes. With
// `hopThroughWorker` every request also makes the two thread hops that the
// channel's rules require of the host (to a worker that does nothing, and
// back through a wake-up of the serving thread): the floor under the host.
class BareEchoServer {
 public:
  // The socket already listens when the constructor returns, so a client can connect at once
  // without waiting for the serving thread.
  BareEchoServer(const std::string& path, Bytes reply, bool hopThroughWorker = false)
      : reply_(std::move(reply)), hopThroughWorker_(hopThroughWorker) {
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most one byte less than the field leaves the last zero of the cleared structure
    // in place as the terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), SOMAXCONN) != 0) {
      fail("the echo server cannot listen at " + path);
    }
    // Two pipes let other threads interrupt the poll of the serving thread: this one ends it, the
    // second tells it that the worker has finished requests.
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe2");
    wakeReading_ = UniqueFd(wake[0]);
    wakeWriting_ = UniqueFd(wake[1]);
    int done[2];
    if (::pipe2(done, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe2");
    doneReading_ = UniqueFd(done[0]);
    doneWriting_ = UniqueFd(done[1]);
    // Threads start last, because both use the descriptors opened above.
    if (hopThroughWorker_) worker_ = std::thread([this] { work(); });
    thread_ = std::thread([this] { serve(); });
  }

  // The serving thread ends first, so nothing can be queued any more when the worker is told to
  // stop. The pipes close only after this body, when both threads are gone.
  ~BareEchoServer() {
    [[maybe_unused]] const auto written = ::write(wakeWriting_.get(), "x", 1);
    thread_.join();
    if (worker_.joinable()) {
      {
        // Setting the flag under the lock keeps the worker from checking it, missing the
        // notification and then sleeping for good.
        std::lock_guard lock(mutex_);
        stopping_ = true;
      }
      workAvailable_.notify_one();
      worker_.join();
    }
  }

 private:
  // Input keeps the bytes of a frame that has not fully arrived; output keeps the part of the
  // replies that the socket has not yet accepted.
  struct Connection {
    UniqueFd socket;
    Bytes input;
    Bytes output;
  };

  // What a reply needs on its way back: the descriptor finds the connection again, the request
  // number pairs the reply with its call.
  struct Hop {
    int socket;
    std::uint32_t requestId;
  };

  // The worker: takes each request and hands it straight back.
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      workAvailable_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      if (stopping_) return;
      const Hop hop = pending_.front();
      pending_.erase(pending_.begin());
      // The hop is stored before the byte is written, so a serving thread woken by that byte finds
      // it in the list.
      done_.push_back(hop);
      lock.unlock();
      // Written without the lock, so the serving thread does not wake only to wait for it. If the
      // pipe is full the write fails harmlessly: the bytes already in it keep the reading end
      // ready.
      [[maybe_unused]] const auto written = ::write(doneWriting_.get(), "d", 1);
      lock.lock();
    }
  }

  // Runs on the serving thread, which alone touches the connections, so only the list of finished
  // hops needs the lock.
  void deliverDone(std::vector<Connection>& connections) {
    char drain[256];
    // Emptying the pipe comes before taking the list. The other way round, a hop added in between
    // would lose its wake-up byte and wait until some later request finished.
    while (::read(doneReading_.get(), drain, sizeof drain) > 0) {
    }
    std::vector<Hop> done;
    {
      std::lock_guard lock(mutex_);
      // The swap takes all finished hops in one step, so the worker is not held up while replies
      // are being sent.
      done.swap(done_);
    }
    for (const Hop& hop : done) {
      for (auto& connection : connections) {
        // A hop whose connection has closed meanwhile matches no entry, and its reply is dropped.
        if (connection.socket.get() != hop.socket) continue;
        talven::platform::flutter::appendReplyFrame(connection.output, hop.requestId, reply_);
        flush(connection);
      }
    }
  }

  // False means the connection is beyond use. A full socket buffer or a partial send still gives
  // true: if 60 of 100 bytes go out, the other 40 stay in the output and the next poll waits for
  // room to write.
  static bool flush(Connection& connection) {
    if (connection.output.empty()) return true;
    const ssize_t sent = ::send(connection.socket.get(), connection.output.data(), connection.output.size(),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN) return false;
    if (sent > 0) connection.output.erase(connection.output.begin(), connection.output.begin() + sent);
    return true;
  }

  // Each pass builds the poll list afresh, handles finished hops, accepts new clients and then
  // serves the ready ones. On return the local list closes every connection.
  void serve() {
    std::vector<Connection> connections;
    for (;;) {
      // These three entries hold fixed places at the front, so the connection at index i is found
      // at entry i + 3 below.
      std::vector<pollfd> entries{
          {wakeReading_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}, {doneReading_.get(), POLLIN, 0}};
      for (const auto& connection : connections) {
        // While replies are unsent, the connection is watched for writing only. A client that does
        // not read its replies therefore gets no further requests read, and its output cannot grow
        // without end.
        entries.push_back({connection.socket.get(), static_cast<short>(connection.output.empty() ? POLLIN : POLLOUT), 0});
      }
      // A failed poll, such as one interrupted by a signal, leaves no usable results, so the pass
      // starts again.
      if (::poll(entries.data(), entries.size(), -1) < 0) continue;
      if (entries[0].revents != 0) return;
      if (entries[2].revents & POLLIN) deliverDone(connections);
      if (entries[1].revents & POLLIN) {
        // The listener does not block, so this loop takes every waiting client and ends when
        // accept finds none.
        for (int socket; (socket = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          connections.push_back({UniqueFd(socket), {}, {}});
        }
      }
      for (std::size_t index = 0; index < connections.size(); ++index) {
        // Clients accepted in this pass have no poll entry yet. With two connections there were
        // five entries; a third gets index 2, and 2 + 3 reaches the end, so it waits for the next
        // pass.
        if (index + 3 >= entries.size() || entries[index + 3].revents == 0) continue;
        // Closing only marks the connection. Removing it here would shift the later ones away from
        // their poll entries, so the removal follows the loop.
        if (!serveConnection(connections[index])) connections[index].socket.reset();
      }
      std::erase_if(connections, [](const Connection& connection) { return !connection.socket; });
    }
  }

  // Called for readable and for writable sockets alike. When there is nothing to read, the receive
  // fails, the buffered input is scanned again to no effect, and the final flush does the work.
  // False asks the caller to close the connection.
  bool serveConnection(Connection& connection) {
    std::uint8_t buffer[16 * 1024];
    const ssize_t count = ::recv(connection.socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (count == 0) return false;
    if (count > 0) connection.input.insert(connection.input.end(), buffer, buffer + count);
    // A view into the input buffer, which must not change until the loop is done; the consumed
    // bytes are erased only afterwards.
    std::span<const std::uint8_t> rest(connection.input);
    for (;;) {
      const auto scan = talven::platform::flutter::scanFrame(rest);
      // An incomplete frame ends the scan and its bytes stay for the next receive.
      if (scan.status != talven::platform::flutter::FrameScan::Status::complete) break;
      const auto request = talven::platform::flutter::decodeRequestBody(scan.body);
      if (!request) return false;
      if (hopThroughWorker_) {
        {
          std::lock_guard lock(mutex_);
          pending_.push_back({connection.socket.get(), request->requestId});
        }
        workAvailable_.notify_one();
      } else {
        talven::platform::flutter::appendReplyFrame(connection.output, request->requestId, reply_);
      }
      rest = rest.subspan(scan.frameBytes);
    }
    // Drops the frames already answered and keeps the tail. With 150 bytes holding two frames of
    // 60, the rest is 30 and the first 120 go.
    connection.input.erase(connection.input.begin(), connection.input.end() - static_cast<std::ptrdiff_t>(rest.size()));
    // Replies to all frames of one receive leave in a single send. In worker mode they are not
    // ready here and go out through deliverDone.
    return flush(connection);
  }

  Bytes reply_;
  const bool hopThroughWorker_;
  std::thread worker_;
  // Guards the two hop lists and the stop flag, the only changing state that both threads share.
  std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::vector<Hop> pending_;
  std::vector<Hop> done_;
  bool stopping_ = false;
  UniqueFd doneReading_;
  UniqueFd doneWriting_;
  UniqueFd listener_;
  UniqueFd wakeReading_;
  UniqueFd wakeWriting_;
  std::thread thread_;
};

// talven-host in a sandbox of its own: HOME, XDG_DATA_HOME, and a fresh
// private XDG_RUNTIME_DIR that holds its socket.
class SandboxedHost {
 public:
  // Starts the host right away but does not wait for it; waitUntilServing has to succeed before
  // anything is measured.
  SandboxedHost(const std::string& executable, const std::string& root) {
    for (const char* name : {"home", "data", "runtime"}) ::mkdir((root + "/" + name).c_str(), 0700);
    socketPath_ = root + "/runtime/" + talven::channel::kCoreProcessSocketName;
    // The host inherits this process's environment except for the three directories replaced
    // below, which keep its files under the root.
    auto environment = talven::platform::currentEnvironment();
    environment["HOME"] = root + "/home";
    environment["XDG_DATA_HOME"] = root + "/data";
    environment["XDG_RUNTIME_DIR"] = root + "/runtime";
    process_.setExecutablePath(executable);
    process_.setEnvironment(environment);
    process_.setStandardInputToNullDevice();
    auto log = talven::platform::Pipe::create();
    if (!log) fail("cannot create a pipe for the host's log");
    log_ = std::move(*log);
    // Log text is collected as it arrives, so the pipe cannot fill up and stall the host in the
    // middle of a measurement.
    log_->setReadabilityHandler([this](const std::uint8_t* bytes, std::size_t count) {
      std::lock_guard lock(logMutex_);
      logText_.append(reinterpret_cast<const char*>(bytes), count);
    });
    process_.setStandardError(log_);
    if (const auto error = process_.launch()) fail(error->description);
    // With this process's writing end still open, the pipe would never report its end, even after
    // the host exits.
    log_->closeWritingEnd();
  }

  ~SandboxedHost() {
    process_.terminate();
    if (!process_.waitUntilExit(Clock::now() + 20s)) {
      std::fprintf(stderr, "talven-bench-channel: the host did not end within 20 s of SIGTERM\n");
    }
    // The handler writes to members of this object, so it is removed before they are destroyed,
    // and after the wait so that the last log lines are still read.
    log_->clearReadabilityHandler();
  }

  // Waits until the host answers on its socket.
  bool waitUntilServing() {
    const auto deadline = Clock::now() + 15s;
    // A host that exits early ends the wait at once instead of using up the 15 seconds.
    while (Clock::now() < deadline && process_.isRunning()) {
      ChannelClient probe;
      // Any reply counts as serving here; whether it is the expected one is checked by measure.
      // Each attempt uses a fresh client.
      if (probe.connect(socketPath_, deadline) && probe.call(kChannel, requestMessage(), deadline)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  const std::string& socketPath() const { return socketPath_; }
  // Gives a copy made under the lock, since the handler may still be appending.
  std::string log() {
    std::lock_guard lock(logMutex_);
    return logText_;
  }

 private:
  std::string socketPath_;
  talven::platform::Process process_;
  std::shared_ptr<talven::platform::Pipe> log_;
  std::mutex logMutex_;
  std::string logText_;
};

struct Figures {
  double medianMicroseconds = 0;
  double callsPerSecond = 0;
};

// `clients` connections, each making its calls one after another; the
// median of every call's latency and the calls of all clients per second.
Figures measure(const std::string& socketPath, int clients, const Bytes& expectedReply) {
  // The total is split, so every figure rests on the same number of calls: 8,000 for one client,
  // 500 each for 16.
  const int callsPerClient = kMeasuredCalls / clients;
  const Bytes message = requestMessage();
  // One list per client, with the outer vector never resized, lets the threads record their times
  // without a lock.
  std::vector<std::vector<double>> latencies(clients);
  // The extra place is for the measuring thread, which starts its clock when all clients have
  // finished warming up.
  std::barrier start(clients + 1);
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int index = 0; index < clients; ++index) {
    threads.emplace_back([&, index] {
      ChannelClient client;
      const auto deadline = Clock::now() + 120s;
      bool ready = client.connect(socketPath, deadline);
      for (int call = 0; ready && call < kWarmUpCalls; ++call) {
        const auto reply = client.call(kChannel, message, deadline);
        ready = reply && *reply == expectedReply;
      }
      if (!ready) failed = true;
      // A client that failed its warm-up must arrive too, or the others and the measuring thread
      // would wait here for ever. It then makes no measured calls.
      start.arrive_and_wait();
      auto& own = latencies[index];
      own.reserve(callsPerClient);
      for (int call = 0; ready && call < callsPerClient; ++call) {
        const auto before = Clock::now();
        const auto reply = client.call(kChannel, message, deadline);
        // The time is taken before the reply is compared, so the check does not count towards the
        // latency, though it does fall within the time behind the calls per second.
        own.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
        if (!reply || *reply != expectedReply) {
          failed = true;
          break;
        }
      }
    });
  }
  start.arrive_and_wait();
  const auto began = Clock::now();
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  // Checked after the joins, when every client has ended. One bad call discards the whole run, so
  // no figure rests on wrong or missing replies.
  if (failed) fail("a call failed or was answered unexpectedly at " + socketPath);

  std::vector<double> all;
  for (const auto& own : latencies) all.insert(all.end(), own.begin(), own.end());
  // Puts the middle element in place without sorting the rest. Of 8,000 latencies that is index
  // 4,000, the upper of the two middle ones.
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2), all.end());
  // Throughput covers all clients together: 8,000 calls in 0.4 s make 20,000 per second.
  return {all[all.size() / 2], static_cast<double>(all.size()) / seconds};
}

struct Spread {
  double minimum = 0;
  double median = 0;
};

// Works on its own copy, so the caller's values keep the order of the rounds. The list must not be
// empty.
Spread spreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2]};
}

// One figure over the rounds: host and echo, minimum and median, and the
// ratio of the medians against the goal when it has one.
void printRow(int clients, const char* figure, const std::vector<double>& host, const std::vector<double>& echo,
              const char* unit, std::optional<double> goal) {
  const Spread hostSpread = spreadOf(host);
  const Spread echoSpread = spreadOf(echo);
  // Above 1 the first server is slower when the figure is a latency, but faster when it is calls
  // per second.
  const double ratio = hostSpread.median / echoSpread.median;
  const double ratioOfMinimums = hostSpread.minimum / echoSpread.minimum;
  std::printf("%7d  %-18s %9.1f %9.1f %-3s %9.1f %9.1f %-3s %6.2f %6.2f", clients, figure, hostSpread.minimum,
              hostSpread.median, unit, echoSpread.minimum, echoSpread.median, unit, ratioOfMinimums, ratio);
  if (goal) {
    // Only the ratio of the medians is judged, and the limit itself passes: 60 us beside 40 us
    // gives 1.50 and meets a goal of 1.5. A missed goal is printed and does not change the exit
    // status.
    std::printf("   goal: median ratio at most %.2f, %s", *goal, ratio <= *goal ? "met" : "NOT met");
  } else {
    std::printf("   no goal");
  }
  std::printf("\n");
}

}  // namespace

int main() {
  // mkdtemp makes it 0700: the sockets are nobody else's.
  talven::testing::TemporaryDirectory directory;
  const std::string& root = directory.path();
  // The one answer accepted from all three servers, compared byte for byte: the echoes send it as
  // it stands, and the host has to arrive at it itself.
  const Bytes reply = talven::platform::flutter::encodeSuccessEnvelope(EncodableValue(false));

  const char* hostExecutable = std::getenv("TALVEN_HOST");
  std::string missing;
  // Without a usable host the run goes on, and the two echo servers are still measured.
  if (hostExecutable == nullptr || hostExecutable[0] == '\0') {
    missing = "TALVEN_HOST is not set";
  } else if (::access(hostExecutable, X_OK) != 0) {
    missing = std::string("TALVEN_HOST (") + hostExecutable + ") is not an executable";
  }

  // Latencies and throughputs by client count, one entry a round.
  std::map<int, std::vector<double>> echoLatency, echoRate, hostLatency, hostRate, hopLatency, hopRate;
  {
    // The servers live only in this block, so they have all stopped before the results are
    // printed. The host, created last, is ended first.
    BareEchoServer server(root + "/echo.sock", reply);
    BareEchoServer hopping(root + "/hop.sock", reply, true);
    std::unique_ptr<SandboxedHost> sandboxed;
    if (missing.empty()) {
      sandboxed = std::make_unique<SandboxedHost>(hostExecutable, root);
      // The host's log goes into the message, since its error output is captured and would not be
      // seen otherwise.
      if (!sandboxed->waitUntilServing()) fail("the host did not answer on its socket; its log:\n" + sandboxed->log());
    }
    for (int round = 0; round < kRounds; ++round) {
      for (const int clients : {1, 16}) {
        const Figures echo = measure(root + "/echo.sock", clients, reply);
        echoLatency[clients].push_back(echo.medianMicroseconds);
        echoRate[clients].push_back(echo.callsPerSecond);
        const Figures hop = measure(root + "/hop.sock", clients, reply);
        hopLatency[clients].push_back(hop.medianMicroseconds);
        hopRate[clients].push_back(hop.callsPerSecond);
        // Skips only the host's part; the echo figures of this round are already stored.
        if (!sandboxed) continue;
        const Figures host = measure(sandboxed->socketPath(), clients, reply);
        hostLatency[clients].push_back(host.medianMicroseconds);
        hostRate[clients].push_back(host.callsPerSecond);
      }
    }
  }

  std::printf("round trip of \"endProxyLifecycleTransaction\" {\"token\": \"unknown\"}, %d rounds of %d calls a figure\n",
              kRounds, kMeasuredCalls);
  if (!missing.empty()) {
    std::printf("%s: the host's figures are skipped; set it to the talven-host executable, such as %s\n",
                missing.c_str(), TALVEN_BINARY_DIR "/bin/talven-host");
    std::printf("%7s  %-18s %9s %9s\n", "clients", "bare echo", "minimum", "median");
    for (const int clients : {1, 16}) {
      const Spread latency = spreadOf(echoLatency[clients]);
      const Spread rate = spreadOf(echoRate[clients]);
      std::printf("%7d  %-18s %9.1f %9.1f us\n", clients, "median latency", latency.minimum, latency.median);
      std::printf("%7d  %-18s %9.1f %9.1f /s\n", clients, "calls per second", rate.minimum, rate.median);
    }
    // A missing host is not a failure: the bare echo's table has been printed and the exit status
    // stays 0.
    return 0;
  }
  std::printf("%7s  %-18s %23s %23s %13s\n", "", "", "talven-host", "bare echo", "ratio");
  std::printf("%7s  %-18s %9s %9s %3s %9s %9s %3s %6s %6s\n", "clients", "figure", "minimum", "median", "",
              "minimum", "median", "", "min", "median");
  for (const int clients : {1, 16}) {
    printRow(clients, "median latency", hostLatency[clients], echoLatency[clients], "us", kGoalMedianRatio);
    printRow(clients, "calls per second", hostRate[clients], echoRate[clients], "/s", std::nullopt);
  }
  std::printf("\nthe floor: a bare echo that makes the same two thread hops a request (to a worker and back)\n");
  std::printf("%7s  %-18s %23s %23s %13s\n", "", "", "echo with two hops", "bare echo", "ratio");
  // The echo with hops takes the host's columns here, which shows what the hops alone cost over
  // the bare echo.
  for (const int clients : {1, 16}) {
    printRow(clients, "median latency", hopLatency[clients], echoLatency[clients], "us", std::nullopt);
    printRow(clients, "calls per second", hopRate[clients], echoRate[clients], "/s", std::nullopt);
  }
  std::printf("\n%7s  %-18s %23s %23s %13s\n", "", "", "talven-host", "echo with two hops", "ratio");
  for (const int clients : {1, 16}) {
    // Now the echo with hops is the base: a host at 66 us beside 60 us gives 1.10, within the goal
    // of 1.2.
    printRow(clients, "median latency", hostLatency[clients], hopLatency[clients], "us", kGoalMedianRatioOverTheHops);
    printRow(clients, "calls per second", hostRate[clients], hopRate[clients], "/s", std::nullopt);
  }
  return 0;
}
