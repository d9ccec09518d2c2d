/*
 * Runs the "h264" codec through NewVdcodec on a real Annex B stream, read from the path that an
 * environment variable gives. The stream is read again before each test, and a test stops at once
 * when nothing was read. Most tests cut it into NAL units and feed these in order to one instance,
 * whose decoder keeps its reference pictures between calls. They check picture sizes, the codes
 * and texts of failures, and what closing does.
 */
#include "vemor/codec/h264_codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vemor/codec/codec.h"

namespace vemor::codec {
namespace {

std::string Fixture() {
  const char* path = std::getenv("VEMOR_H264_FIXTURE");
  if (path == nullptr) return {};
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Splits an Annex B stream into its NAL units, each with its start code.
std::vector<std::string> NalUnits(const std::string& s) {
  std::vector<std::size_t> starts;
  // Written as i + 3 <= size because size - 3 would wrap around for a stream shorter than three
  // bytes.
  for (std::size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      // A zero just before 00 00 01 belongs to a four-byte start code: for 00 00 00 01 at offset 0
      // the match is at i = 1 and the unit starts at 0.
      starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  std::vector<std::string> out;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    out.push_back(s.substr(starts[k], end - starts[k]));
  }
  return out;
}

int NalType(const std::string& nal) {
  // Takes a unit from NalUnits, so a start code of three or four bytes comes first; a 1 in the
  // third byte means the short form.
  std::size_t i = nal[2] == 1 ? 3 : 4;
  // The low five bits of the header byte are the unit type: 0x67 gives 7 (SPS), 0x68 gives 8
  // (PPS).
  return nal[i] & 0x1F;
}

class H264Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CodecInit().ok());
    stream_ = Fixture();
    ASSERT_FALSE(stream_.empty()) << "fixture not found";
  }
  std::string stream_;
};

TEST_F(H264Test, DecodesEachPictureToPackedPlanes) {
  auto inst = NewVdcodec("h264", "25", "64", "48");
  ASSERT_TRUE(inst.ok()) << inst.status().text();
  std::vector<std::string> nals = NalUnits(stream_);
  ASSERT_EQ(nals.size(), 6u);  // SPS, PPS, four slices
  std::string pictures;
  int slices = 0;
  for (const std::string& nal : nals) {
    auto r = (*inst)->Decode(nal, false);
    ASSERT_TRUE(r.ok()) << r.status().text();
    if (NalType(nal) == 7 || NalType(nal) == 8) {
      EXPECT_EQ(r->size(), 0u) << "parameter sets complete no picture";
    } else {
      ++slices;
      // 64 x 48 x 3 / 2 = 4608 bytes, returned by the same call that took the slice: no picture is
      // held back.
      EXPECT_EQ(r->size(), 64u * 48u * 3u / 2u) << "slice " << slices;
    }
    pictures += *r;
  }
  EXPECT_EQ(pictures.size(), 4u * 4608u);
  // The first picture of the test pattern is not flat: real pixels were copied out.
  EXPECT_NE(pictures.substr(0, 64), std::string(64, pictures[0]));
  EXPECT_TRUE((*inst)->Close().ok());
  EXPECT_TRUE((*inst)->Close().ok());  // a second close does nothing
}

TEST_F(H264Test, WholeAccessUnitsDecodeToo) {
  // One access unit per block: the parameter sets travel with the first picture.
  auto inst = NewVdcodec("h264", "25", "64", "48");
  ASSERT_TRUE(inst.ok());
  std::vector<std::string> nals = NalUnits(stream_);
  auto first = (*inst)->Decode(nals[0] + nals[1] + nals[2], false);
  ASSERT_TRUE(first.ok()) << first.status().text();
  EXPECT_EQ(first->size(), 4608u);
  for (std::size_t k = 3; k < nals.size(); ++k) {
    // With six units, `last` is true just for k = 5.
    auto r = (*inst)->Decode(nals[k], k + 1 == nals.size());
    ASSERT_TRUE(r.ok()) << r.status().text();
    EXPECT_EQ(r->size(), 4608u);
  }
}

TEST_F(H264Test, EmptyBlocksAndEncodingGiveNothing) {
  auto inst = NewVdcodec("h264", "", "", "");
  ASSERT_TRUE(inst.ok());
  auto empty = (*inst)->Decode("", true);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 0u);
  auto enc = (*inst)->Encode(stream_, true);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(enc->size(), 0u);
  EXPECT_TRUE(CloseVdcodec(inst->get()).ok());
}

TEST_F(H264Test, CorruptInputGivesTheDecodeCode) {
  auto inst = NewVdcodec("h264", "25", "64", "48");
  ASSERT_TRUE(inst.ok());
  // Bytes that hold no H.264 unit at all (no start code).
  const std::string bad = "this is not an H.264 stream";
  auto r = (*inst)->Decode(bad, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), 10043);
  // rfind from position 0 is a prefix test; the FFmpeg error number after the minus sign is left
  // open.
  EXPECT_EQ(r.status().text().rfind("avcodec_decode_video2 fail with -", 0), 0u)
      << r.status().text();
  // The stream goes on decoding after the refused block.
  for (const std::string& nal : NalUnits(stream_)) ASSERT_TRUE((*inst)->Decode(nal, false).ok());
}

TEST_F(H264Test, StartFailureAndPassThrough) {
  // This width does not fit in 32 bits, so the stream must fail at the start and not at the first
  // block.
  auto bad = NewVdcodec("h264", "25", "99999999999", "48");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().code(), 10041);
  EXPECT_EQ(bad.status().text(), "avcodec_open2 open fail");

  // For "vp8" the block comes back unchanged, and the text "x" ends up as frame rate 0 without an
  // error.
  auto other = NewVdcodec("vp8", "x", "y", "z");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)->desc.frameRate, 0);
  auto r = (*other)->Decode(stream_, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, stream_);
  EXPECT_TRUE(CloseVdcodec(other->get()).ok());
  EXPECT_TRUE(CloseVdcodec(nullptr).ok());
}

}  // namespace
}  // namespace vemor::codec
