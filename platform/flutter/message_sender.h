// The connection a message came in on, as the handlers of its channel see it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace talven::platform::flutter {

// Lets a handler tie what a client holds to the client's connection, so that
// it ends when the client does: a client that crashes or is killed closes its
// connection with its process. Created and closed by the transport; used on
// the main thread only.
class MessageSender {
 public:
  // What a handler keeps on a connection.
  struct Tie {
    // Runs once, on the main thread, when the connection closes.
    std::function<void()> ended;
    // While this answers true, the connection is never closed to make room
    // for another one. Null: never.
    std::function<bool()> holds;
  };

  explicit MessageSender(std::uint64_t identifier) : identifier_(identifier) {}
  MessageSender(const MessageSender&) = delete;
  MessageSender& operator=(const MessageSender&) = delete;

  // Never reused by the transport that made it.
  std::uint64_t identifier() const { return identifier_; }
  // Replaces an earlier tie of the same name. On a closed connection the tie
  // ends at once.
  void tie(const std::string& name, Tie tie);
  // True while any tie holds the connection.
  bool holdsConnection() const;
  // The transport, when the connection has closed: every tie ends, once.
  void disconnect();

 private:
  const std::uint64_t identifier_;
  bool connected_ = true;
  std::map<std::string, Tie> ties_;
};

}  // namespace talven::platform::flutter
