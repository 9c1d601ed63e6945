// Frame boundaries, decided from bytes alone.
#include "platform/flutter/channel_frame.h"

#include <gtest/gtest.h>

namespace talven::platform::flutter {
namespace {

TEST(ChannelFrameTest, ARequestFrameHasTheDocumentedLayout) {
  const auto frame = encodeRequestFrame(0x04030201, "ab", Bytes{0xee});
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, (Bytes{9, 0, 0, 0, 1, 2, 3, 4, 2, 0, 'a', 'b', 0xee}));
  EXPECT_EQ(encodeReplyFrame(7, Bytes{0, 1}), (Bytes{6, 0, 0, 0, 7, 0, 0, 0, 0, 1}));
  EXPECT_EQ(encodeReplyFrame(7, Bytes()), (Bytes{4, 0, 0, 0, 7, 0, 0, 0})) << "not implemented";
}

TEST(ChannelFrameTest, RequestsThatCannotBeFramedAreRefused) {
  EXPECT_FALSE(encodeRequestFrame(1, std::string(65536, 'c'), Bytes()));
  EXPECT_TRUE(encodeRequestFrame(1, std::string(65535, 'c'), Bytes()));
  EXPECT_TRUE(encodeRequestFrame(1, "c", Bytes(kMaximumFrameBytes - 7)));
  EXPECT_FALSE(encodeRequestFrame(1, "c", Bytes(kMaximumFrameBytes - 6)));
}

TEST(ChannelFrameTest, ScanningFindsWholeFramesAndJudgesLengthFromItsFieldAlone) {
  const Bytes frame = *encodeRequestFrame(9, "chan", Bytes{1, 2, 3});
  for (std::size_t prefix = 0; prefix < frame.size(); ++prefix) {
    EXPECT_EQ(scanFrame(std::span(frame).first(prefix)).status, FrameScan::Status::incomplete) << prefix;
  }
  Bytes stream = frame;
  stream.push_back(0x55);  // the start of the next frame stays unread
  const auto scan = scanFrame(stream);
  ASSERT_EQ(scan.status, FrameScan::Status::complete);
  EXPECT_EQ(scan.frameBytes, frame.size());
  const auto request = decodeRequestBody(scan.body);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->requestId, 9u);
  EXPECT_EQ(request->channel, "chan");
  EXPECT_EQ(request->message, (Bytes{1, 2, 3}));

  const Bytes atLimit{0x00, 0x00, 0x10, 0x00};  // 1 MiB
  const Bytes pastLimit{0x01, 0x00, 0x10, 0x00};
  EXPECT_EQ(scanFrame(atLimit).status, FrameScan::Status::incomplete);
  EXPECT_EQ(scanFrame(pastLimit).status, FrameScan::Status::tooLong);
  EXPECT_EQ(scanFrame(Bytes{0xff, 0xff, 0xff, 0xff}).status, FrameScan::Status::tooLong);
}

TEST(ChannelFrameTest, BodiesTooShortForTheirFieldsAreMalformed) {
  const Bytes bodies[] = {
      {},
      {1, 0, 0, 0, 0},           // no room for the channel length
      {1, 0, 0, 0, 3, 0, 'a'},   // channel runs past the end
      {1, 0, 0, 0, 0xff, 0xff},  // likewise, with the largest length
  };
  for (const auto& body : bodies) EXPECT_FALSE(decodeRequestBody(body)) << body.size();
  const auto empty = decodeRequestBody(Bytes{1, 0, 0, 0, 0, 0});
  ASSERT_TRUE(empty) << "an empty channel and message are well-formed";
  EXPECT_TRUE(empty->channel.empty());
  EXPECT_FALSE(decodeReplyBody(Bytes{1, 0, 0}));
  EXPECT_TRUE(decodeReplyBody(Bytes{1, 0, 0, 0}));
}

}  // namespace
}  // namespace talven::platform::flutter
