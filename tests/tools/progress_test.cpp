/* What the progress bar and the plain progress lines show, and the human units they use. */
#include <gtest/gtest.h>

#include "case_name.h"

#include <string>

#include "progress_meter.h"

namespace zandonfs::host {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

struct Bytes {
   const char *name;
   uint64_t bytes;
   const char *text;
};
class HumanBytesTest : public ::testing::TestWithParam<Bytes> {};
TEST_P(HumanBytesTest, Shows)
{
   EXPECT_EQ(HumanBytes(GetParam().bytes), GetParam().text);
}
// The unit changes at 1024: 1023 is still a count of bytes without a decimal. The two largest rows
// are one byte short of 256 TiB and 16 EiB and are rounded up to them in the text.
INSTANTIATE_TEST_SUITE_P(Units, HumanBytesTest,
                         ::testing::Values(Bytes{"Zero", 0, "0 B"}, Bytes{"BelowOneKiB", 1023, "1023 B"},
                                           Bytes{"OneKiB", 1024, "1.0 KiB"},
                                           Bytes{"ThreeHundredMiB", 300 * kMiB, "300.0 MiB"},
                                           Bytes{"GiBAndAHalf", kGiB + kGiB / 2, "1.5 GiB"},
                                           Bytes{"Largest48Bit", (1ull << 48) - 1, "256.0 TiB"},
                                           Bytes{"Largest64Bit", ~0ull, "16.0 EiB"}),
                         zandonfs::test::CaseName<HumanBytesTest::ParamType>);

struct Duration {
   const char *name;
   double seconds;
   const char *text;
};
class HumanDurationTest : public ::testing::TestWithParam<Duration> {};
TEST_P(HumanDurationTest, Shows)
{
   EXPECT_EQ(HumanDuration(GetParam().seconds), GetParam().text);
}
// Rounding comes before the split into minutes: 59.6 becomes 60 seconds and shows as 1:00, not
// 0:60. 3723 is 3600 + 2 * 60 + 3, so 1:02:03. A negative time shows as zero.
INSTANTIATE_TEST_SUITE_P(Clock, HumanDurationTest,
                         ::testing::Values(Duration{"Zero", 0, "0:00"}, Duration{"Rounded", 59.6, "1:00"},
                                           Duration{"Minutes", 125, "2:05"}, Duration{"Hours", 3723, "1:02:03"},
                                           Duration{"Negative", -3, "0:00"}),
                         zandonfs::test::CaseName<HumanDurationTest::ParamType>);

struct Figures {
   const char *name;
   // In the rows: the bytes done, the total (0 when unknown) and the seconds elapsed.
   ProgressFigures figures;
   const char *bar;  // width 10
   const char *line;
};
class ProgressFormatTest : public ::testing::TestWithParam<Figures> {};
TEST_P(ProgressFormatTest, Bar)
{
   EXPECT_EQ(FormatProgressBar(GetParam().figures, 10), GetParam().bar);
}
TEST_P(ProgressFormatTest, PlainLine)
{
   EXPECT_EQ(FormatProgressLine(GetParam().figures), GetParam().line);
}
// In "Quarter", 256 MiB in 2 seconds is 128 MiB/s, and the 768 MiB left take 6 more seconds. A
// quarter of a bar of 10 is 2.5 cells, of which 2 are drawn. At 0 seconds there is no rate to work
// with, so rate and time left are dashes. A total of 0 drops the bar and the percentage.
INSTANTIATE_TEST_SUITE_P(
   States, ProgressFormatTest,
   ::testing::Values(Figures{"Start",
                             {0, kGiB, 0},
                             "[----------] 0 B / 1.0 GiB  0%  -- B/s  --:-- left",
                             "progress: 0 of 1073741824 bytes (0%), -- B/s, --:-- left"},
                     Figures{"Quarter",
                             {256 * kMiB, kGiB, 2},
                             "[##--------] 256.0 MiB / 1.0 GiB  25%  128.0 MiB/s  0:06 left",
                             "progress: 268435456 of 1073741824 bytes (25%), 128.0 MiB/s, 0:06 left"},
                     Figures{"Done",
                             {kGiB, kGiB, 4},
                             "[##########] 1.0 GiB / 1.0 GiB  100%  256.0 MiB/s  0:00 left",
                             "progress: 1073741824 of 1073741824 bytes (100%), 256.0 MiB/s, 0:00 left"},
                     /* Reports past the size known at the start do not overflow the bar. */
                     Figures{"BeyondTotal",
                             {2 * kGiB, kGiB, 1},
                             "[##########] 2.0 GiB / 1.0 GiB  100%  2.0 GiB/s  0:00 left",
                             "progress: 2147483648 of 1073741824 bytes (100%), 2.0 GiB/s, 0:00 left"},
                     Figures{"SizeUnknown",
                             {128 * kMiB, 0, 1},
                             "128.0 MiB  128.0 MiB/s  --:-- left",
                             "progress: 134217728 bytes, 128.0 MiB/s, --:-- left"}),
   zandonfs::test::CaseName<ProgressFormatTest::ParamType>);

/* The plug-in reports increments since its previous report; the meter adds them up. */
TEST(ProgressMeterTest, AccumulatesIncrementsIntoPlainLines)
{
   char *text = nullptr;
   size_t size = 0;
   // The stream allocates the buffer behind `text`, and the caller frees it after the close.
   FILE *out = open_memstream(&text, &size);
   ASSERT_NE(out, nullptr);
   {
      // The inner scope ends the meter before its stream is closed. The false selects plain lines
      // rather than the redrawn bar.
      ProgressMeter meter(out, false, 300 * kMiB);
      meter.Report(128 * kMiB);
      meter.Report(128 * kMiB);
      meter.Report(44 * kMiB);
      meter.Finish();
      // 128 + 128 + 44 MiB: the sum of the increments, not the last value reported.
      EXPECT_EQ(meter.Done(), 300 * kMiB);
      EXPECT_EQ(meter.Reports(), 3);
   }
   ASSERT_EQ(fclose(out), 0) << "the close sets the text and its size";
   std::string all(text, size);
   free(text);
   // Percentages are cut, not rounded: 128 of 300 is 42.67 and shows as 42%. The text stops before
   // the rate and the time left, which depend on how fast the test runs.
   EXPECT_NE(all.find("progress: 134217728 of 314572800 bytes (42%)"), std::string::npos) << all;
   EXPECT_NE(all.find("progress: 268435456 of 314572800 bytes (85%)"), std::string::npos) << all;
   EXPECT_NE(all.find("progress: 314572800 of 314572800 bytes (100%)"), std::string::npos) << all;
   EXPECT_EQ(all.find('\r'), std::string::npos) << "no terminal control off a terminal";
}

TEST(ProgressMeterTest, RedrawsOneLineOnATerminal)
{
   char *text = nullptr;
   size_t size = 0;
   FILE *out = open_memstream(&text, &size);
   ASSERT_NE(out, nullptr);
   {
      // The true selects the bar that is redrawn in place. The two reports add up to the total, so
      // the last drawing must be a full bar.
      ProgressMeter meter(out, true, 256 * kMiB);
      meter.Report(128 * kMiB);
      meter.Report(128 * kMiB);
      meter.Finish();
   }
   ASSERT_EQ(fclose(out), 0) << "the close sets the text and its size";
   std::string all(text, size);
   free(text);
   // The first newline must also be the last character, so redrawing adds no lines and Finish()
   // leaves the cursor on a new one.
   EXPECT_EQ(all.find('\n'), all.size() - 1) << "one line, ended once: " << all;
   // The carriage return takes the cursor back to the start of the line, so a new bar covers the
   // old one. The meter's own bar is 30 cells wide, unlike the 10 asked for in the format tests.
   EXPECT_NE(all.find("\r[" + std::string(30, '#') + "] 256.0 MiB / 256.0 MiB  100%"), std::string::npos) << all;
}

}  // namespace
}  // namespace zandonfs::host
