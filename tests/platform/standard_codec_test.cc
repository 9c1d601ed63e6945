/*
 * Checks the binary message codec from three sides: fixed byte strings that must encode and decode
 * exactly, round trips that must return an equal value, and malformed or random input that the
 * decoders must refuse by returning an empty optional. Small helpers build the expected bytes
 * without calling the codec, so an encoder mistake cannot hide in the expectation. One shared list
 * of sample values feeds the round-trip, truncation and random tests, so an entry added there
 * widens all of them. The tests share no mutable state and can run in any order.
 */
#include "platform/flutter/standard_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace talven::platform::flutter {

// Readable failure messages for values.
void PrintTo(const EncodableValue& value, std::ostream* out) {
  // gtest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
  // type it prints, outside the unnamed namespace below. The suffixes matter in failures: a 32-bit
  // and a 64-bit five are different values, and without i32 and i64 both would print as 5.
  std::visit(
      [out](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        // The last branch takes whatever is left and calls size() on it, so a new alternative
        // without size() stops compiling here until it gets its own branch.
        if constexpr (std::is_same_v<T, std::monostate>) {
          *out << "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          *out << (held ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          *out << held << "i32";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          *out << held << "i64";
        } else if constexpr (std::is_same_v<T, double>) {
          *out << held << "f64";
        } else if constexpr (std::is_same_v<T, std::string>) {
          *out << '"' << held << '"';
        } else if constexpr (std::is_same_v<T, EncodableList>) {
          *out << '[';
          // The comma operator keeps the recursive call and the separator in one loop body. A
          // comma follows the last element too, so two integers print as [1i32,2i32,].
          for (const auto& element : held) PrintTo(element, out), *out << ',';
          *out << ']';
        } else if constexpr (std::is_same_v<T, EncodableMap>) {
          *out << '{';
          for (const auto& [key, element] : held) {
            // Keys go through the same recursion as values, because a key can itself be a list, a
            // NaN or null.
            PrintTo(key, out), *out << ':', PrintTo(element, out), *out << ',';
          }
          *out << '}';
        } else {
          *out << "typed[" << held.size() << ']';
        }
      },
      static_cast<const EncodableVariant&>(value));
}

namespace {

// Tokens are split on whitespace, so the double spaces in the literals below only group bytes for
// the reader. A token has to be one byte in hex: a larger number would be cut to its low eight
// bits, and text that is not hex makes stoul throw.
Bytes hex(std::string_view text) {
  Bytes bytes;
  std::istringstream in{std::string(text)};
  std::string pair;
  while (in >> pair) bytes.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
  return bytes;
}

// The left side is taken by value, so chains such as type byte + size + payload extend a temporary
// and leave named operands unchanged.
Bytes operator+(Bytes left, const Bytes& right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

Bytes repeated(std::size_t count, std::uint8_t byte) { return Bytes(count, byte); }

// A copy whose allocation ends where its bytes end, so that an address
// sanitizer sees any read past the end of a message.
Bytes exactly(const Bytes& bytes) { return Bytes(bytes.begin(), bytes.end()); }

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Shows at most 48 bytes, since some messages here run to tens of thousands.
std::string describe(const Bytes& bytes) {
  std::ostringstream out;
  for (std::size_t i = 0; i < bytes.size() && i < 48; ++i) {
    // Without the cast to int, a uint8_t would be streamed as a character instead of a number.
    out << std::hex << static_cast<int>(bytes[i]) << ' ';
  }
  // std::hex stays set on the stream, so the count needs std::dec or 100 bytes would be reported
  // as 64.
  if (bytes.size() > 48) out << "... (" << std::dec << bytes.size() << " bytes)";
  return out.str();
}

// The expanding size prefix, written out independently of the codec.
Bytes sizePrefix(std::size_t size) {
  // One byte reaches only to 253 because 254 and 255 announce the longer forms.
  if (size <= 253) return {static_cast<std::uint8_t>(size)};
  // Low byte first: 300 is 0x012c and becomes fe 2c 01.
  if (size <= 65535) {
    return {254, static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8)};
  }
  // 65536 becomes ff 00 00 01 00. Four bytes hold sizes below 2^32; a larger one would lose its
  // high bits in the casts.
  return {255, static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
          static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
}

template <typename Number>
Bytes rawBytes(const std::vector<Number>& numbers) {
  // Copies the numbers as they lie in memory, hence in the byte order of the machine running the
  // test, while the hex literals elsewhere spell numbers low byte first.
  Bytes bytes(numbers.size() * sizeof(Number));
  // data() of an empty vector may be null, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (!numbers.empty()) std::memcpy(bytes.data(), numbers.data(), bytes.size());
  return bytes;
}

// Puts the payload into the low bits of a quiet NaN, so different payloads give NaNs with
// different bits: 0x1234 gives 7ff8000000001234. memcpy moves the bits without any arithmetic that
// could alter them.
double quietNaN(std::uint64_t payload) {
  const std::uint64_t bits = 0x7ff8000000000000ULL | payload;
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The lengths 254 and 65536 are the first that need the two-byte and four-byte size forms, and
// 2^31 is the first positive integer that needs 64 bits. The 1.5 has its type byte at offset 0 and
// then seven zero bytes, so that its eight payload bytes start at offset 8.
TEST(StandardCodecByteExamples, EncodeToAndDecodeFromTheDocumentedBytes) {
  const std::string string254(254, 'a');
  const std::string string65536(65536, 'b');
  const struct {
    const char* name;
    EncodableValue value;
    Bytes bytes;
  } cases[] = {
      {"null", EncodableValue(), hex("00")},
      {"true", EncodableValue(true), hex("01")},
      {"-1", EncodableValue::fromInteger(-1), hex("03 ff ff ff ff")},
      {"2^31", EncodableValue::fromInteger(std::int64_t{1} << 31),
       hex("04 00 00 00 80 00 00 00 00")},
      {"\"hi\"", EncodableValue("hi"), hex("07 02 68 69")},
      {"254-byte string", EncodableValue(string254), hex("07 fe fe 00") + bytesOf(string254)},
      {"65536-byte string", EncodableValue(string65536),
       hex("07 ff 00 00 01 00") + bytesOf(string65536)},
      {"1.5 first in the message", EncodableValue(1.5),
       hex("06 00 00 00 00 00 00 00  00 00 00 00 00 00 f8 3f")},
      {"[true, null]", EncodableValue(EncodableList{true, EncodableValue()}), hex("0c 02 01 00")},
      {"{\"a\": 1}", EncodableValue(EncodableMap{{"a", EncodableValue::fromInteger(1)}}),
       hex("0d 01 07 01 61 03 01 00 00 00")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeValue(c.value), c.bytes) << c.name;
    // Comparing the optional itself means a refused decode shows up as a mismatch, with nothing
    // dereferenced.
    EXPECT_EQ(decodeValue(c.bytes), c.value) << c.name;
  }
}

TEST(StandardCodecByteExamples, MethodCallAndReplyEnvelopes) {
  // A call is the name as a string value followed directly by one argument value, with no count
  // around them. The 0f is 15, the length of the name.
  const Bytes call = hex("07 0f") + bytesOf("ownedCoreStatus") + hex("00");
  EXPECT_EQ(encodeMethodCall({"ownedCoreStatus", EncodableValue()}), call);
  const std::optional<MethodCall> decodedCall = decodeMethodCall(call);
  // ASSERT ends the test here if decoding failed; the lines after it dereference the optional.
  ASSERT_TRUE(decodedCall);
  EXPECT_EQ(decodedCall->method, "ownedCoreStatus");
  EXPECT_TRUE(decodedCall->arguments.isNull());

  EXPECT_EQ(encodeSuccessEnvelope(true), hex("00 01"));
  const std::optional<MethodReply> success = decodeEnvelope(hex("00 01"));
  ASSERT_TRUE(success);
  EXPECT_FALSE(success->isError);
  EXPECT_EQ(success->result, EncodableValue(true));

  // An absent message is written as null, so the 78 of the code is followed by one 00 for the
  // message and one for the details. Both places are always present in the bytes, which lets the
  // decoder read by position.
  EXPECT_EQ(encodeErrorEnvelope("x", std::nullopt, EncodableValue()), hex("01 07 01 78 00 00"));
  const std::optional<MethodReply> error = decodeEnvelope(hex("01 07 01 78 00 00"));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->isError);
  EXPECT_EQ(error->errorCode, "x");
  EXPECT_TRUE(error->errorMessage.isNull());
  EXPECT_TRUE(error->errorDetails.isNull());
}

TEST(EncodableValueFromInteger, UsesThirtyTwoBitsExactlyWhenTheValueFits) {
  // Covers both ends of the 32-bit range and the first value past each end. The sums are done in
  // 64 bits, because max + 1 would overflow an int32_t.
  const struct {
    std::int64_t value;
    bool narrow;
  } cases[] = {
      {0, true},
      {std::numeric_limits<std::int32_t>::max(), true},
      {std::numeric_limits<std::int32_t>::min(), true},
      {std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1, false},
      {std::int64_t{std::numeric_limits<std::int32_t>::min()} - 1, false},
      {std::numeric_limits<std::int64_t>::min(), false},
  };
  for (const auto& c : cases) {
    const EncodableValue value = EncodableValue::fromInteger(c.value);
    EXPECT_EQ(value.holds<std::int32_t>(), c.narrow) << c.value;
    // integerValue has to give the same number whichever width was chosen, so callers need not ask
    // which one is held.
    EXPECT_EQ(value.integerValue(), c.value);
  }
}

// One value of every type, each kept in the width and alternative it was built with.
std::vector<EncodableValue> valuesOfEveryType() {
  // Several entries are there for one property. The signed zeros and NaN payloads survive only if
  // bits are kept and compared, not numbers. The text mixes two-, three- and four-byte UTF-8
  // sequences. The string with a zero inside needs its explicit length of 10, as construction from
  // a plain literal would stop at the zero. The map holds keys that a looser comparison would
  // merge: 5 in two widths, and zero with both signs.
  return {
      EncodableValue(),
      true,
      false,
      std::numeric_limits<std::int32_t>::min(),
      std::numeric_limits<std::int32_t>::max(),
      std::int64_t{5},  // a 64-bit value that would fit in 32 bits stays 64-bit
      std::numeric_limits<std::int64_t>::min(),
      -0.0,
      std::numeric_limits<double>::infinity(),
      quietNaN(0x1234),
      std::numeric_limits<double>::denorm_min(),
      "",
      "gr\xc3\xbc\xc3\x9f \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80 \xef\xbf\xbf",
      std::string("nul\0inside", 10),
      std::vector<std::uint8_t>{},
      std::vector<std::uint8_t>{0, 1, 255},
      std::vector<std::int32_t>{-1, 0, std::numeric_limits<std::int32_t>::max()},
      std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::max(), -2},
      std::vector<double>{1.5, -0.0, quietNaN(1)},
      std::vector<float>{0.25f, -3.0f},
      EncodableList{},
      EncodableList{1.0, "x", EncodableList{EncodableMap{}}, std::vector<float>{1.0f}},
      EncodableMap{{std::int32_t{5}, "narrow"},
                   {std::int64_t{5}, "wide"},
                   {EncodableValue(), EncodableList{}},
                   {EncodableList{"k"}, EncodableMap{{"nested", true}}},
                   {quietNaN(0), "nan key"},
                   {-0.0, "negative zero"},
                   {0.0, "zero"}},
  };
}

TEST(StandardCodecRoundTrip, EveryTypeDecodesToTheSameValue) {
  for (const EncodableValue& value : valuesOfEveryType()) {
    const Bytes bytes = encodeValue(value);
    const std::optional<EncodableValue> decoded = decodeValue(bytes);
    ASSERT_TRUE(decoded) << ::testing::PrintToString(value) << " " << describe(bytes);
    EXPECT_EQ(*decoded, value) << describe(bytes);
    // Checks the alternative separately from equality, so a 64-bit five that came back as 32-bit
    // is caught here too.
    EXPECT_EQ(decoded->index(), value.index());
  }
}

TEST(StandardCodecRoundTrip, AllValuesTogetherInOneListAndAsCallArgumentsAndReplies) {
  // In one list each value starts where the previous one ended, so padding is exercised at offsets
  // that the single-value test does not reach. The call and the envelopes then put other bytes in
  // front and shift the whole list again.
  const EncodableValue all(valuesOfEveryType());
  EXPECT_EQ(decodeValue(encodeValue(all)), all);

  const std::optional<MethodCall> call = decodeMethodCall(encodeMethodCall({"m", all}));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->method, "m");
  EXPECT_EQ(call->arguments, all);

  const std::optional<MethodReply> success = decodeEnvelope(encodeSuccessEnvelope(all));
  ASSERT_TRUE(success);
  EXPECT_EQ(success->result, all);

  const std::optional<MethodReply> error =
      decodeEnvelope(encodeErrorEnvelope("code_x", "message y", all));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->isError);
  EXPECT_EQ(error->errorCode, "code_x");
  EXPECT_EQ(error->errorMessage, EncodableValue("message y"));
  EXPECT_EQ(error->errorDetails, all);
}

TEST(StandardCodecRoundTrip, SizesChangeFormAtTheirBoundaries) {
  // 253 is the last size in one byte, 254 the first in two, 65535 the last in two and 65536 the
  // first in four.
  for (const std::size_t size : {std::size_t{0}, std::size_t{253}, std::size_t{254},
                                 std::size_t{65535}, std::size_t{65536}}) {
    // The list is made of true because that encodes to the single byte 01, so its payload is
    // simply the byte 1 repeated, as with the string and the byte list.
    const struct {
      const char* kind;
      EncodableValue value;
      std::uint8_t type;
      Bytes payload;
    } cases[] = {
        {"string", std::string(size, 'z'), 7, repeated(size, 'z')},
        {"byte list", std::vector<std::uint8_t>(size, 9), 8, repeated(size, 9)},
        {"list", EncodableList(size, true), 12, repeated(size, 1)},
    };
    for (const auto& c : cases) {
      const Bytes expected = Bytes{c.type} + sizePrefix(size) + c.payload;
      EXPECT_EQ(encodeValue(c.value), expected) << c.kind << " of " << size;
      EXPECT_EQ(decodeValue(expected), c.value) << c.kind << " of " << size;
    }
    // Maps share the size form; building 65536-pair maps only adds seconds.
    if (size > 254) continue;
    EncodableMap map;
    // The keys are all different, so the map really has the size under test.
    for (std::size_t key = 0; key < size; ++key) map[EncodableValue::fromInteger(key)] = true;
    const Bytes mapBytes = encodeValue(map);
    // Skips the type byte and compares only the size prefix; the order of the pairs behind it is
    // left to the round trip below.
    EXPECT_EQ(Bytes(mapBytes.begin() + 1, mapBytes.begin() + 1 + sizePrefix(size).size()),
              sizePrefix(size));
    EXPECT_EQ(decodeValue(mapBytes), EncodableValue(map)) << "map of " << size;
  }
}

TEST(StandardCodecRoundTrip, LongerSizeFormsThanNeededAreAccepted) {
  // The size 2 would fit in one byte but is spelled in two, then in four. Encoding the result
  // gives the short form, so accepted input need not re-encode to the same bytes.
  EXPECT_EQ(decodeValue(hex("07 fe 02 00 68 69")), EncodableValue("hi"));
  EXPECT_EQ(decodeValue(hex("07 ff 02 00 00 00 68 69")), EncodableValue("hi"));
}

// Alignment is measured from the first byte of the whole message: a method
// name of each length from 0 to 15 moves the arguments to every offset
// modulo 8, and the payload must land on a multiple of its element size.
TEST(StandardCodecAlignment, FloatsAndTypedListsAlignToTheMessageStart) {
  // Gives the smallest multiple of alignment not below offset: 10 with alignment 8 gives 17 / 8 *
  // 8 = 16, while 8 stays 8.
  auto roundUp = [](std::size_t offset, std::size_t alignment) {
    return (offset + alignment - 1) / alignment * alignment;
  };
  const struct {
    const char* kind;
    EncodableValue value;
    bool hasCount;
    std::size_t alignment;
    Bytes payload;
  } cases[] = {
      {"float", 1.5, false, 8, rawBytes(std::vector<double>{1.5})},
      {"int32 list", std::vector<std::int32_t>{1, -2, 3}, true, 4,
       rawBytes(std::vector<std::int32_t>{1, -2, 3})},
      {"int64 list", std::vector<std::int64_t>{1, -2, 3}, true, 8,
       rawBytes(std::vector<std::int64_t>{1, -2, 3})},
      {"float64 list", std::vector<double>{0.5, -2.0, 8.0}, true, 8,
       rawBytes(std::vector<double>{0.5, -2.0, 8.0})},
      {"float32 list", std::vector<float>{0.5f, -2.0f, 8.0f}, true, 4,
       rawBytes(std::vector<float>{0.5f, -2.0f, 8.0f})},
  };
  for (std::size_t nameLength = 0; nameLength < 16; ++nameLength) {
    const std::string name(nameLength, 'n');
    for (const auto& c : cases) {
      const Bytes bytes = encodeMethodCall({name, c.value});
      // The name takes a type byte, a size byte and its characters. The size stays one byte
      // because the names here are shorter than 254.
      const std::size_t typeOffset = 2 + nameLength;
      // A typed list has its type byte and a one-byte count before the padding, a float only its
      // type byte. With a name of 3 characters the float's type byte is at 5, padding starts at 6
      // and the payload at 8. With 5 characters the padding would start at 8 already, so there is
      // none.
      const std::size_t paddingStart = typeOffset + (c.hasCount ? 2 : 1);
      const std::size_t payloadOffset = roundUp(paddingStart, c.alignment);
      // Has to be an ASSERT: the ranges below are cut at payloadOffset and would run past the end
      // of a message that came out too short.
      ASSERT_EQ(bytes.size(), payloadOffset + c.payload.size()) << c.kind << " at " << typeOffset;
      EXPECT_EQ(Bytes(bytes.begin() + paddingStart, bytes.begin() + payloadOffset),
                repeated(payloadOffset - paddingStart, 0))
          << c.kind << " at " << typeOffset;
      EXPECT_EQ(Bytes(bytes.begin() + payloadOffset, bytes.end()), c.payload)
          << c.kind << " at " << typeOffset;
      const std::optional<MethodCall> decoded = decodeMethodCall(bytes);
      ASSERT_TRUE(decoded) << c.kind << " at " << typeOffset;
      EXPECT_EQ(decoded->arguments, c.value) << c.kind << " at " << typeOffset;
    }
  }
}

TEST(StandardCodecAlignment, EnvelopeKindByteCountsTowardsTheOffset) {
  // The envelope byte moves the type byte to offset 1, so six zeros follow it, where a bare 1.5
  // has seven.
  EXPECT_EQ(encodeSuccessEnvelope(1.5),
            hex("00 06 00 00 00 00 00 00  00 00 00 00 00 00 f8 3f"));
  // The list header, the string and the type byte fill exactly eight bytes, so the payload follows
  // with no padding at all.
  EXPECT_EQ(encodeValue(EncodableList{"abc", 1.5}),
            hex("0c 02 07 03 61 62 63 06  00 00 00 00 00 00 f8 3f"));
}

TEST(StandardCodecMaps, RepeatedKeyKeepsTheLastValue) {
  // The count is the number of pairs on the wire, not of distinct keys: three pairs are read and
  // two entries remain, with "a" changed from 1 to 2.
  const std::optional<EncodableValue> decoded =
      decodeValue(hex("0d 03  07 01 61 03 01 00 00 00  07 01 62 00  07 01 61 03 02 00 00 00"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, EncodableValue(EncodableMap{{"a", std::int32_t{2}}, {"b", EncodableValue()}}));
}

TEST(StandardCodecMaps, IntegerWidthsAreDistinctKeys) {
  const std::optional<EncodableValue> decoded =
      decodeValue(hex("0d 02  03 05 00 00 00 01  04 05 00 00 00 00 00 00 00 02"));
  ASSERT_TRUE(decoded);
  const EncodableMap& map = decoded->as<EncodableMap>();
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(std::int32_t{5}), EncodableValue(true));
  EXPECT_EQ(map.at(std::int64_t{5}), EncodableValue(false));
}

// Arithmetic comparison is no order once NaN is a key; hostile maps must
// still build a consistent map whatever the insertion order.
TEST(StandardCodecMaps, FloatKeysIncludingNaNAreOrderedConsistently) {
  // The first and last keys have identical bits; the NaN with payload 7 is a key of its own, and
  // so are the two zeros. Seven insertions therefore leave six entries.
  const std::vector<double> keys = {quietNaN(0), 1.0, -0.0, quietNaN(7), 0.0, -1.0, quietNaN(0)};
  EncodableMap forward;
  for (std::size_t i = 0; i < keys.size(); ++i) forward[keys[i]] = EncodableValue::fromInteger(i);
  EncodableMap backward;
  for (std::size_t i = keys.size(); i-- > 0;) backward[keys[i]] = EncodableValue::fromInteger(i);
  EXPECT_EQ(forward.size(), 6u);  // the two identical NaNs share one key
  // Index 6 is written after index 0 under the same key, so 6 remains.
  EXPECT_EQ(forward.at(quietNaN(0)), EncodableValue(std::int32_t{6}));
  std::vector<EncodableValue> forwardKeys, backwardKeys;
  for (const auto& entry : forward) forwardKeys.push_back(entry.first);
  for (const auto& entry : backward) backwardKeys.push_back(entry.first);
  // Only the keys can be compared: the shared NaN ends with 6 in the forward map and with 0 in the
  // backward one.
  EXPECT_EQ(forwardKeys, backwardKeys);
  EXPECT_EQ(decodeValue(encodeValue(forward)), EncodableValue(forward));
  // Ordinary double comparison calls these two equal. The codec's values must not, or the signed
  // zeros would collapse into one map key.
  EXPECT_NE(EncodableValue(-0.0), EncodableValue(0.0));
}

TEST(StandardCodecDepth, NestingUpToTheBoundDecodesAndOneDeeperFails) {
  // Builds the bytes directly as one-element lists around a null: depth 2 is 0c 01 0c 01 00. Bytes
  // made by hand let the test go beyond any depth that would be sensible to build as a value.
  auto nestedLists = [](int depth) {
    Bytes bytes;
    for (int i = 0; i < depth; ++i) bytes.insert(bytes.end(), {0x0c, 0x01});
    bytes.push_back(0x00);
    return bytes;
  };
  // Each level is a map of one pair with a null key, whose value is the next map. The final null
  // is the innermost value.
  auto nestedMaps = [](int depth) {
    Bytes bytes;
    for (int i = 0; i < depth; ++i) bytes.insert(bytes.end(), {0x0d, 0x01, 0x00});
    bytes.push_back(0x00);
    return bytes;
  };
  EXPECT_TRUE(decodeValue(nestedLists(kMaximumDecodingDepth)));
  EXPECT_FALSE(decodeValue(nestedLists(kMaximumDecodingDepth + 1)));
  EXPECT_TRUE(decodeValue(nestedMaps(kMaximumDecodingDepth)));
  EXPECT_FALSE(decodeValue(nestedMaps(kMaximumDecodingDepth + 1)));
  EXPECT_FALSE(decodeValue(nestedLists(100000)));  // no stack exhaustion
  // The bound also has to hold where a value is read as call arguments or as a reply's result, not
  // just in decodeValue.
  EXPECT_FALSE(decodeMethodCall(hex("07 01 6d") + nestedLists(kMaximumDecodingDepth + 1)));
  EXPECT_FALSE(decodeEnvelope(hex("00") + nestedMaps(kMaximumDecodingDepth + 1)));
}

TEST(StandardCodecHostileInput, MalformedValuesFail) {
  // Each row is wrong in one named way. A count of 2^32-1 eight-byte elements claims about 34 GB
  // from a 14-byte message, so a count cannot be believed before it is compared with the bytes
  // that remain. In the row cut by the string's end, the size 2 covers e2 82 only; the ac that
  // would complete the character lies outside the string and must not be borrowed.
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty input", {}},
      {"truncated int32", hex("03 01 02 03")},
      {"truncated int64", hex("04 01 02 03 04 05 06 07")},
      {"float without its padding", hex("06 00 00")},
      {"float without its payload", hex("06 00 00 00 00 00 00 00  00 00 00")},
      {"string size past the end", hex("07 05 61 62")},
      {"size byte missing", hex("07")},
      {"two-byte size truncated", hex("07 fe 01")},
      {"four-byte size truncated", hex("07 ff 01 00 00")},
      {"four-byte size far past the end", hex("07 ff ff ff ff ff 61")},
      {"large integer past the end", hex("05 04 61 62")},
      {"byte list past the end", hex("08 03 01 02")},
      {"int32 list past the end", hex("09 02 00 00  01 00 00 00")},
      {"int32 list without its padding", hex("09 01 00")},
      {"int64 list of 2^32-1 elements", hex("0a ff ff ff ff ff 00 00  00 00 00 00 00 00")},
      {"float64 list of 2^32-1 elements", hex("0b ff ff ff ff ff 00 00  00 00 00 00 00 00")},
      {"float32 list of 2^32-1 elements", hex("0e ff ff ff ff ff 00 00  00 00 00 00")},
      {"byte list of 2^32-1 elements", hex("08 ff ff ff ff ff 00")},
      {"list of 2^32-1 elements", hex("0c ff ff ff ff ff 00 00 00")},
      {"map of 2^32-1 pairs", hex("0d ff ff ff ff ff 00 00 00")},
      {"list with a missing element", hex("0c 03 00 00")},
      {"map with a missing value", hex("0d 01 07 01 61")},
      {"map with fewer pairs than its count", hex("0d 02 00 00 00")},
      {"unknown type byte", hex("0f")},
      {"unknown type byte in a list", hex("0c 02 00 0f")},
      {"unknown type byte as a map key", hex("0d 01 ff 00")},
      {"trailing byte after a value", hex("00 00")},
      {"trailing byte after a list", hex("0c 01 01 02")},
      {"lone continuation byte", hex("07 01 80")},
      {"overlong two-byte form", hex("07 02 c0 af")},
      {"overlong three-byte form", hex("07 03 e0 80 af")},
      {"overlong four-byte form", hex("07 04 f0 8f bf bf")},
      {"surrogate", hex("07 03 ed a0 80")},
      {"code point past U+10FFFF", hex("07 04 f4 90 80 80")},
      {"lead byte past F4", hex("07 04 f5 80 80 80")},
      {"byte FF", hex("07 01 ff")},
      {"sequence cut by the string's end", hex("07 02 e2 82 ac")},
      {"sequence cut by the input's end", hex("07 02 e2 82")},
      {"missing continuation", hex("07 02 c3 41")},
      {"invalid UTF-8 in a large integer", hex("05 01 c0")},
      {"invalid UTF-8 in a map key", hex("0d 01 07 01 80 00")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decodeValue(exactly(c.bytes))) << c.name;
    // The prefix is a call named "m". It moves the value to offset 3, and the envelope byte below
    // moves it to offset 1, which changes the padding; the rows with too little data are short
    // enough to fail at all three offsets.
    EXPECT_FALSE(decodeMethodCall(exactly(hex("07 01 6d") + c.bytes))) << c.name;
    EXPECT_FALSE(decodeEnvelope(exactly(hex("00") + c.bytes))) << c.name;
  }
}

TEST(StandardCodecHostileInput, EveryTypeByteAfterFourteenIsUnknown) {
  // The counter is an int because a uint8_t could not reach 256 and the loop would never end.
  for (int type = 15; type < 256; ++type) {
    EXPECT_FALSE(decodeValue(Bytes{static_cast<std::uint8_t>(type)} + repeated(16, 0))) << type;
  }
}

TEST(StandardCodecHostileInput, EveryTruncationOfAValidMessageFails) {
  const Bytes whole = encodeValue(EncodableValue(valuesOfEveryType()));
  // Shows first that the full message is accepted, so the failures below come from the cut alone.
  ASSERT_TRUE(decodeValue(whole));
  // No prefix can be valid, because the outer list still announces its full count while its last
  // element is missing or incomplete. Length 0 is the empty message.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    EXPECT_FALSE(decodeValue(exactly(Bytes(whole.begin(), whole.begin() + length)))) << length;
  }
}

TEST(StandardCodecHostileInput, LargeIntegerDecodesAsItsText) {
  // The digits are not turned into a number. The result equals a plain string, so encoding it
  // again writes a string with type byte 07 instead of 05.
  EXPECT_EQ(decodeValue(hex("05 04 31 61 66 66")), EncodableValue("1aff"));
}

TEST(StandardCodecMethodCall, InvalidCallsFail) {
  // A call needs a string as its name, then exactly one value, then the end of the message.
  // Arguments may be null but not absent, which is why the name alone fails.
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty message", {}},
      {"name only", hex("07 01 6d")},
      {"name that is an integer", hex("03 01 00 00 00 00")},
      {"name that is null", hex("00 00")},
      {"name that is a byte list", hex("08 01 6d 00")},
      {"a byte after the arguments", hex("07 01 6d 00 00")},
      {"truncated arguments", hex("07 01 6d 03 01")},
      {"name size past the end", hex("07 09 6d 00")},
  };
  for (const auto& c : cases) EXPECT_FALSE(decodeMethodCall(exactly(c.bytes))) << c.name;
}

TEST(StandardCodecEnvelope, StackTraceFromTheInterfaceIsAcceptedAndIgnored) {
  // The bytes hold the code "x", the message "m", the details 7 as a 32-bit integer, and then a
  // fourth value that the decoder has to consume so that the message ends where it should.
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"string stack trace", hex("01 07 01 78 07 01 6d 03 07 00 00 00 07 02 73 74")},
      {"null stack trace", hex("01 07 01 78 07 01 6d 03 07 00 00 00 00")},
  };
  for (const auto& c : cases) {
    const std::optional<MethodReply> reply = decodeEnvelope(c.bytes);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_TRUE(reply->isError);
    EXPECT_EQ(reply->errorCode, "x");
    EXPECT_EQ(reply->errorMessage, EncodableValue("m"));
    EXPECT_EQ(reply->errorDetails, EncodableValue(std::int32_t{7}));
  }
}

TEST(StandardCodecEnvelope, MalformedEnvelopesFail) {
  // An empty message is how Flutter replies when a method is not implemented. decodeEnvelope gives
  // no reply for it, just as for broken bytes, so a caller that must tell these apart has to look
  // at the length itself. The other rows fix the types: the code is a string, the message and the
  // stack trace are a string or null, and nothing may follow the stack trace.
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty (not implemented)", {}},
      {"success without a value", hex("00")},
      {"success with a trailing byte", hex("00 01 00")},
      {"unknown envelope kind", hex("02 00")},
      {"error without values", hex("01")},
      {"error code only", hex("01 07 01 78")},
      {"error without details", hex("01 07 01 78 00")},
      {"error code that is null", hex("01 00 00 00")},
      {"error code that is an integer", hex("01 03 01 00 00 00 00 00")},
      {"error message that is an integer", hex("01 07 01 78 03 01 00 00 00 00")},
      {"error message that is a list", hex("01 07 01 78 0c 00 00")},
      {"stack trace that is an integer", hex("01 07 01 78 00 00 03 01 00 00 00")},
      {"a value after the stack trace", hex("01 07 01 78 00 00 07 00 00")},
      {"truncated stack trace", hex("01 07 01 78 00 00 07 03 61")},
  };
  for (const auto& c : cases) EXPECT_FALSE(decodeEnvelope(exactly(c.bytes))) << c.name;
}

// Mutations of valid messages and plain random bytes: nothing crashes, and
// whatever decodes re-encodes to bytes that decode to the same value, whose
// encoding is then stable. The seed is fixed so a failure reproduces.
TEST(StandardCodecRandomInput, NeverCrashesAndAcceptedInputsRoundTrip) {
  std::vector<Bytes> corpus;
  for (const EncodableValue& value : valuesOfEveryType()) {
    // Long samples are left out so that a few edits have a fair chance of hitting a byte that
    // matters.
    if (encodeValue(value).size() > 512) continue;
    corpus.push_back(encodeValue(value));
    corpus.push_back(encodeMethodCall({"launchOwnedCore", value}));
    corpus.push_back(encodeSuccessEnvelope(value));
    corpus.push_back(encodeErrorEnvelope("bad", "why", value));
  }
  corpus.push_back(encodeValue(EncodableMap{{"directory", "/tmp/a"}, {"pid", std::int32_t{3}}}));
  corpus.push_back(hex("01 07 01 78 00 00 07 02 73 74"));

  std::mt19937_64 random(20240611);
  // The bound must be at least 1, since bound - 1 wraps round at 0. That is why the callers add 1
  // to sizes or check for empty input first. Every draw advances the one generator, so a new
  // corpus entry or edit changes all inputs after it.
  auto below = [&random](std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
  };
  // Type bytes, size markers and zero are where the decoder's decisions sit.
  auto interestingByte = [&]() -> std::uint8_t {
    static constexpr std::uint8_t kInteresting[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                                    11, 12, 13, 14, 15, 253, 254, 255, 0x80};
    // Half of the draws come from the table and half from the full byte range, so no byte value is
    // out of reach.
    return below(2) ? kInteresting[below(std::size(kInteresting))]
                    : static_cast<std::uint8_t>(below(256));
  };

  std::size_t acceptedValues = 0, acceptedCalls = 0, acceptedEnvelopes = 0;
  constexpr int kInputs = 300000;
  for (int round = 0; round < kInputs; ++round) {
    Bytes input;
    // Every fourth input is built from nothing, with 0 to 23 bytes. The other three start from a
    // valid message, as random bytes alone seldom get deep into the decoder.
    if (round % 4 == 0) {
      input.resize(below(24));
      for (auto& byte : input) byte = interestingByte();
    } else {
      input = corpus[below(corpus.size())];
      // One to four edits are applied in turn. An earlier one may have emptied the input, so
      // overwriting and erasing check for that, while insertion works at position 0.
      for (std::size_t edits = 1 + below(4); edits > 0; --edits) {
        switch (below(5)) {
          case 0:
            if (!input.empty()) input[below(input.size())] = interestingByte();
            break;
          case 1:
            input.insert(input.begin() + below(input.size() + 1), interestingByte());
            break;
          case 2:
            if (!input.empty()) input.erase(input.begin() + below(input.size()));
            break;
          case 3:
            input.resize(below(input.size() + 1));
            break;
          default: {
            // Inserts a random slice of another message, possibly an empty one. input is a copy,
            // so the slice stays valid even when both come from the same corpus entry.
            const Bytes& other = corpus[below(corpus.size())];
            const std::size_t from = below(other.size() + 1);
            input.insert(input.begin() + below(input.size() + 1), other.begin() + from,
                         other.begin() + from + below(other.size() - from + 1));
          }
        }
      }
    }

    // Edits can leave spare capacity behind the last byte, where an overread would go unnoticed;
    // the fresh copy drops it.
    input = exactly(input);
    if (const std::optional<EncodableValue> value = decodeValue(input)) {
      ++acceptedValues;
      const Bytes again = encodeValue(*value);
      const std::optional<EncodableValue> redecoded = decodeValue(again);
      // The second encoding is compared with the first, not with the input, because accepted input
      // may use longer size forms, repeated map keys or the large integer type, none of which
      // survive re-encoding.
      if (!redecoded || *redecoded != *value || encodeValue(*redecoded) != again) {
        ADD_FAILURE() << "value does not round-trip: " << describe(input);
        // Leaves the loop over all rounds, so one defect does not produce thousands of reports.
        // The counters at the end may then fall short and fail as well.
        break;
      }
    }
    if (const std::optional<MethodCall> call = decodeMethodCall(input)) {
      ++acceptedCalls;
      const std::optional<MethodCall> redecoded = decodeMethodCall(encodeMethodCall(*call));
      if (!redecoded || redecoded->method != call->method ||
          redecoded->arguments != call->arguments) {
        ADD_FAILURE() << "call does not round-trip: " << describe(input);
        break;
      }
    }
    if (const std::optional<MethodReply> reply = decodeEnvelope(input)) {
      ++acceptedEnvelopes;
      // encodeErrorEnvelope takes an optional string where the reply holds a value. Reading it as
      // a string is valid because decodeEnvelope accepts only null or a string as the message.
      const std::optional<std::string> message =
          reply->errorMessage.isNull() ? std::nullopt
                                       : std::optional(reply->errorMessage.as<std::string>());
      // A stack trace in the input is gone at this point, so the comparison is between decoded
      // replies and not between bytes.
      const Bytes again = reply->isError
                              ? encodeErrorEnvelope(reply->errorCode, message, reply->errorDetails)
                              : encodeSuccessEnvelope(reply->result);
      const std::optional<MethodReply> redecoded = decodeEnvelope(again);
      if (!redecoded || redecoded->isError != reply->isError ||
          redecoded->result != reply->result || redecoded->errorCode != reply->errorCode ||
          redecoded->errorMessage != reply->errorMessage ||
          redecoded->errorDetails != reply->errorDetails) {
        ADD_FAILURE() << "envelope does not round-trip: " << describe(input);
        break;
      }
    }
  }
  // Guards against a generator that never reaches the accepting paths.
  EXPECT_GT(acceptedValues, 1000u);
  EXPECT_GT(acceptedCalls, 1000u);
  EXPECT_GT(acceptedEnvelopes, 1000u);
}

}  // namespace
}  // namespace talven::platform::flutter
