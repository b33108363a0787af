/*
 * Exercises the audio trace path: generateWavHeader builds the 44-byte PCM header, AudioTracer
 * collects PCM packets per stream ID with AddPacket, hands them out with TakePackets and writes
 * them with WriteWav into a file named by traceFileName, and a cleanup pass deletes trace files
 * older than the configured period. Each AudioTracerTest gets a fresh scratch folder, a capturing
 * log sink and a tracer with a ten-minute period; tests that need another folder or period build a
 * second tracer on the same sink. Files are checked by reading fields back at fixed little-endian
 * offsets.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_order.h"
#include "bridge/audiotracer/audio_tracer.h"
#include "bridge/audiotracer/wav_header.h"
#include "log/logs.h"
#include "support/capturing_sink.h"
#include "support/scratch_dir.h"

namespace bridge::audiotracer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::CapturingSink;

using TempDir = testsupport::ScratchDir;

std::vector<std::uint8_t> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Lists every entry of the folder, directories included, so a count of 1 also proves that nothing
// else was created there.
std::vector<fs::path> wavFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.push_back(e.path());
  return out;
}

// One expected header: dataSize is samplesPerChannel × channels × 2 bytes, byteRate is rate ×
// channels × 2 and blockAlign is channels × 2, since each sample is 16-bit.
struct HeaderCase {
  std::uint64_t samplesPerChannel;
  int channels;
  int rate;
  std::uint32_t dataSize;
  std::uint32_t byteRate;
  std::uint16_t blockAlign;
};

TEST(WavHeaderTest, FieldsOfTheListedFormats) {
  // First row: 48000 mono samples give 96000 data bytes and 16000 × 2 = 32000 bytes per second;
  // second: 9600 samples per channel in stereo give 38400 bytes and 48000 × 4 = 192000; third: an
  // empty recording still gets a complete header.
  const std::vector<HeaderCase> cases = {
      {50 * 960, 1, 16000, 96000, 32000, 2},
      {10 * 960, 2, 48000, 38400, 192000, 4},
      {0, 1, 8000, 0, 16000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << "ch " << c.rate);
    const auto h = generateWavHeader(c.samplesPerChannel, c.channels, c.rate);
    ASSERT_TRUE(h);
    const std::span<const std::uint8_t> b(*h);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    // The RIFF size counts everything after its own 8 bytes: the 36 remaining header bytes plus
    // the data.
    EXPECT_EQ(base::ReadLE32(b, 4), 36 + c.dataSize);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    // 16 is the fmt chunk length, the 1 at offset 20 is the integer PCM format tag and the 16 at
    // offset 34 is bits per sample.
    EXPECT_EQ(base::ReadLE32(b, 16), 16u);
    EXPECT_EQ(base::ReadLE16(b, 20), 1u);
    EXPECT_EQ(base::ReadLE16(b, 22), c.channels);
    EXPECT_EQ(base::ReadLE32(b, 24), static_cast<std::uint32_t>(c.rate));
    EXPECT_EQ(base::ReadLE32(b, 28), c.byteRate);
    EXPECT_EQ(base::ReadLE16(b, 32), c.blockAlign);
    EXPECT_EQ(base::ReadLE16(b, 34), 16u);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(base::ReadLE32(b, 40), c.dataSize);
  }
}

TEST(WavHeaderTest, RefusesSizesThatDoNotFitTheFormat) {
  // 2^31 mono samples need 2^32 data bytes, one more than a 32-bit size field holds, and zero
  // channels have no valid layout; both give an empty result instead of a wrong header.
  EXPECT_FALSE(generateWavHeader(std::uint64_t{1} << 31, 1, 16000));
  EXPECT_FALSE(generateWavHeader(10, 0, 16000));
}

class AudioTracerTest : public testing::Test {
 protected:
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  TempDir dir;
  // Declared after sink and dir, so both are already built when the tracer is constructed from
  // them, as members are initialised in declaration order.
  AudioTracer tracer{logging::Logger(sink), 10min, dir.path().string()};
};

TEST_F(AudioTracerTest, WritesMonoMessageAsOneFileAndDropsTheStream) {
  // Sample value i − 25 marks each packet, so the first written sample must be −25 and the last
  // 24, which shows the packets are written in arrival order.
  for (int i = 0; i < 50; ++i) {
    tracer.AddPacket(
        7, core::PcmPacket(std::vector<std::int16_t>(960, static_cast<std::int16_t>(i - 25)), 1,
                           16000));
  }
  // WriteWav returns an error object, so ASSERT_FALSE means success; TakePackets removes stream 7,
  // which is why StreamCount is 0 at the end.
  ASSERT_FALSE(tracer.WriteWav(tracer.TakePackets(7), 7, "Incoming"));
  const auto files = wavFiles(dir.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(name.starts_with("stream_Incoming_7_")) << name;
  EXPECT_TRUE(isTraceFileName(name)) << name;

  const auto bytes = readFile(files[0]);
  // 50 packets × 960 samples × 2 bytes = 96000 data bytes after the 44-byte header.
  ASSERT_EQ(bytes.size(), 44u + 96000u);
  EXPECT_EQ(base::ReadLE32(bytes, 4), 96036u);
  EXPECT_EQ(base::ReadLE32(bytes, 28), 32000u);
  EXPECT_EQ(base::ReadLE16(bytes, 32), 2u);
  EXPECT_EQ(base::ReadLE32(bytes, 40), 96000u);
  EXPECT_EQ(static_cast<std::int16_t>(base::ReadLE16(bytes, 44)), -25);
  EXPECT_EQ(static_cast<std::int16_t>(base::ReadLE16(bytes, bytes.size() - 2)), 24);

  EXPECT_EQ(tracer.StreamCount(), 0u);
}

TEST_F(AudioTracerTest, StereoFormatComesFromTheFirstPacket) {
  for (int i = 0; i < 10; ++i) {
    // 1920 interleaved samples over 2 channels are 960 per channel, so ten packets give the same
    // 38400-byte data size as the stereo header case.
    tracer.AddPacket(3, core::PcmPacket(std::vector<std::int16_t>(1920, 1), 2, 48000));
  }
  ASSERT_FALSE(tracer.WriteWav(tracer.TakePackets(3), 3, "Outgoing"));
  const auto files = wavFiles(dir.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("stream_Outgoing_3_"));
  const auto bytes = readFile(files[0]);
  EXPECT_EQ(base::ReadLE32(bytes, 40), 38400u);
  EXPECT_EQ(base::ReadLE32(bytes, 28), 192000u);
  EXPECT_EQ(base::ReadLE16(bytes, 32), 4u);
  EXPECT_EQ(base::ReadLE16(bytes, 22), 2u);
}

TEST_F(AudioTracerTest, KeepsTheSamplesAsTracedWhenTheSharedPacketIsConvertedLater) {
  auto packet = core::NewPcmPacket(std::vector<std::int16_t>(960, 1000), 1, 16000);
  tracer.AddPacket(9, *packet);
  // Another connector of the link converts the shared packet after it was traced.
  ASSERT_FALSE(packet->Downsample(8000));
  ASSERT_FALSE(tracer.WriteWav(tracer.TakePackets(9), 9, "Outgoing"));
  const auto bytes = readFile(wavFiles(dir.path()).at(0));
  // The file must still show 16000 Hz and 960 samples (1920 bytes), so what AddPacket keeps must
  // not follow the later Downsample of the shared packet.
  EXPECT_EQ(base::ReadLE32(bytes, 24), 16000u);
  EXPECT_EQ(bytes.size(), 44u + 1920u);
}

TEST_F(AudioTracerTest, TakenPacketsAreWrittenLaterAsTheSameFile) {
  tracer.AddPacket(4, core::PcmPacket(std::vector<std::int16_t>(960, 5), 1, 16000));
  tracer.AddPacket(4, core::PcmPacket(std::vector<std::int16_t>(960, 6), 1, 16000));
  const auto packets = tracer.TakePackets(4);
  EXPECT_EQ(packets.size(), 2u);
  EXPECT_EQ(tracer.StreamCount(), 0u);
  // A second take of the same stream is empty, so taking removes the stream rather than leaving
  // its packets behind.
  EXPECT_TRUE(tracer.TakePackets(4).empty());

  ASSERT_FALSE(tracer.WriteWav(packets, 4, "Incoming"));
  const auto files = wavFiles(dir.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("stream_Incoming_4_"));
  // Two packets of 960 mono samples give 2 × 1920 data bytes after the header.
  EXPECT_EQ(readFile(files[0]).size(), 44u + 2 * 1920u);
  // An empty packet list is refused with an error that names the stream ID.
  EXPECT_EQ(tracer.WriteWav({}, 5, "Incoming").message(), "stream ID 5 has no packets");
}

TEST_F(AudioTracerTest, AFileThatCannotBeCreatedIsReported) {
  AudioTracer missing(logging::Logger(sink), 10min, (dir.path() / "no" / "such").string());
  // The parent of the target folder is missing too, so creating the file fails and WriteWav
  // reports it as an error.
  const base::Error err = missing.WriteWav({core::PcmPacket({1, 2}, 1, 8000)}, 1, "Incoming");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("failed to create file: ")) << err.message();
}

TEST_F(AudioTracerTest, ClearDropsStreams) {
  tracer.AddPacket(1, core::PcmPacket({1}, 1, 8000));
  tracer.AddPacket(2, core::PcmPacket({1}, 1, 8000));
  // Clearing one stream leaves the other in place; ClearAll then drops the rest.
  tracer.ClearPackets(1);
  EXPECT_EQ(tracer.StreamCount(), 1u);
  tracer.ClearAll();
  EXPECT_EQ(tracer.StreamCount(), 0u);
}

TEST(TraceFileNameTest, NameCarriesDirectionIdAndLocalTime) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 9;
  tm.tm_mday = 7;
  tm.tm_hour = 4;
  tm.tm_min = 3;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  // mktime reads tm as local time, with tm_isdst −1 letting it decide on daylight saving; tm_year
  // counts from 1900 and tm_mon from zero, so 9 shows as month 10 in the name.
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  // The name is stream_, the direction, the ID, then date and time as yyyymmdd_hhmmss and the .wav
  // extension.
  EXPECT_EQ(traceFileName("Incoming", 77, when), "stream_Incoming_77_20251007_040309.wav");
}

TEST(TraceFileNameTest, RecognisesOnlyTraceNames) {
  struct Case {
    const char* name;
    bool trace;
  };
  // Matching is strict: the case of the direction and of the extension, a numeric ID (a leading
  // minus is allowed, an empty ID is not), eight date digits and the underscore before the time
  // all count, and nothing may follow .wav.
  const std::vector<Case> cases = {
      {"stream_Incoming_77_20251007_040309.wav", true},
      {"stream_Outgoing_0_20251007_235959.wav", true},
      {"stream_Outgoing_-4_20251007_235959.wav", true},
      {"stream_Incoming_77_20251007_040309.WAV", false},
      {"stream_incoming_77_20251007_040309.wav", false},
      {"stream_Incoming__20251007_040309.wav", false},
      {"stream_Incoming_7x_20251007_040309.wav", false},
      {"stream_Incoming_77_2025107_040309.wav", false},
      {"stream_Incoming_77_20251007-040309.wav", false},
      {"interview.wav", false},
      {"stream_Incoming_77_20251007_040309.wav.bak", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isTraceFileName(c.name), c.trace) << c.name;
}

// Writes a one-byte file and backdates its modification time so the cleanup sees it as that old.
void touch(const fs::path& path, fs::file_time_type when) {
  std::ofstream(path) << "x";
  fs::last_write_time(path, when);
}

TEST_F(AudioTracerTest, CleanupDeletesOnlyOldTraceFiles) {
  const auto now = fs::file_time_type::clock::now();
  const fs::path old = dir.path() / "stream_Incoming_1_20250101_000000.wav";
  const fs::path fresh = dir.path() / "stream_Incoming_2_20250101_000000.wav";
  const fs::path capitals = dir.path() / "stream_Incoming_3_20250101_000000.WAV";
  const fs::path foreign = dir.path() / "interview.wav";
  const fs::path directory = dir.path() / "stream_Incoming_4_20250101_000000.wav.d";
  // With the ten-minute period, 11 minutes is past the limit and 9 minutes is not; the remaining
  // entries are older but must survive because of their names or because they are directories.
  touch(old, now - 11min);
  touch(fresh, now - 9min);
  touch(capitals, now - 11min);
  touch(foreign, now - 60min);
  fs::create_directory(dir.path() / "stream_Incoming_5_20250101_000000.wav");
  fs::create_directory(directory);

  // now is passed in, so ages are measured against the same instant the files were backdated from.
  tracer.deleteOldWavFilesOnce(now);

  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(capitals));
  EXPECT_TRUE(fs::exists(foreign));
  // A directory carrying a valid trace name is left alone.
  EXPECT_TRUE(fs::is_directory(dir.path() / "stream_Incoming_5_20250101_000000.wav"));
  // The log line names the deleted file by its lexically normalised path.
  EXPECT_NE(sink->Text().find("Deleted file: " + old.lexically_normal().string()),
            std::string::npos)
      << sink->Text();
}

TEST(DeletionDurationForTest, DefaultsAndClampsTheSetting) {
  // Zero or negative settings fall back to ten minutes; positive ones are taken as minutes.
  EXPECT_EQ(DeletionDurationFor(0), 10min);
  EXPECT_EQ(DeletionDurationFor(-5), 10min);
  EXPECT_EQ(DeletionDurationFor(5), 5min);
  // 5256000 minutes are ten 365-day years; one below that passes through unchanged, while the int
  // and int64 maxima are clamped to kMaxDeletionDuration.
  EXPECT_EQ(DeletionDurationFor(5256000 - 1), std::chrono::minutes(5256000 - 1));
  EXPECT_EQ(DeletionDurationFor(std::numeric_limits<int>::max()), kMaxDeletionDuration);
  EXPECT_EQ(DeletionDurationFor(std::numeric_limits<std::int64_t>::max()), kMaxDeletionDuration);
}

TEST_F(AudioTracerTest, LongestPeriodStillComparesFileAges) {
  AudioTracer patient(logging::Logger(sink), DeletionDurationFor(std::numeric_limits<int>::max()),
                      dir.path().string());
  const auto now = fs::file_time_type::clock::now();
  const fs::path ancient = dir.path() / "stream_Incoming_1_20000101_000000.wav";
  const fs::path recent = dir.path() / "stream_Incoming_2_20240101_000000.wav";
  // The test expects the file eleven 365-day years old to go and the one-year-old file to stay, so
  // the age comparison must still work at the longest period.
  touch(ancient, now - std::chrono::hours(24 * 365 * 11));
  touch(recent, now - std::chrono::hours(24 * 365));
  patient.deleteOldWavFilesOnce(now);
  EXPECT_FALSE(fs::exists(ancient));
  EXPECT_TRUE(fs::exists(recent));
}

TEST_F(AudioTracerTest, CleanupOfMissingFolderLogsAndCarriesOn) {
  AudioTracer missing(logging::Logger(sink), 10min, (dir.path() / "gone").string());
  // A missing folder is logged as a read failure and the call returns normally.
  missing.deleteOldWavFilesOnce(fs::file_time_type::clock::now());
  EXPECT_NE(sink->Text().find("failed to read directory: "), std::string::npos);
}

TEST_F(AudioTracerTest, CleanupTaskTicksAndEndsOnStop) {
  // A 30 ms period lets the periodic task run several passes within the wait below.
  AudioTracer quick(logging::Logger(sink), 30ms, dir.path().string());
  const fs::path old = dir.path() / "stream_Outgoing_1_20250101_000000.wav";
  touch(old, fs::file_time_type::clock::now() - 1h);
  {
    std::jthread task([&](std::stop_token stop) { quick.DeleteOldWavFiles(stop); });
    // Polls up to 500 × 10 ms = 5 s for a background pass to delete the file.
    for (int i = 0; i < 500 && fs::exists(old); ++i)
      std::this_thread::sleep_for(10ms);
  }  // the jthread asks the task to stop and joins it
  EXPECT_FALSE(fs::exists(old));
  // The start line reports the folder and the period as the tracer formats it, here 30ms.
  EXPECT_NE(sink->Text().find("Starting deletion of old WAV files in " + dir.path().string() +
                              " older than 30ms"),
            std::string::npos)
      << sink->Text();
}

}  // namespace
}  // namespace bridge::audiotracer
