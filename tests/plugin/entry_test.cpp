/*
 * The library as the host sees it: loaded with dlopen, read through
 * VixDiskLibPlugin_EntryPoint, initialised and finished with recording
 * callbacks.  Each test leaves the use count at 0; the library may stay
 * loaded between tests, and with it the callbacks last stored (they are never
 * cleared), so each test first stores callbacks of its own.
 */
#include <stdarg.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"

#include "plugin_host.h"

namespace {

using zandonfs::test::PluginHost;

/* Two distinguishable sets of host callbacks, each recording what it receives. */
struct Callbacks {
   std::vector<std::string> logs, warnings, panics;
};
// Global because the callbacks take only a format and its arguments, with no context pointer that
// could lead to a recorder.
Callbacks gSet[2];

// Text beyond 511 characters is cut off by vsnprintf, which still terminates the line. A negative
// result means a formatting error; the raw format is then recorded so that the failure shows in
// the comparison.
std::string
Format(const char *fmt, va_list args)
{
   char line[512];
   if (vsnprintf(line, sizeof line, fmt, args) < 0) {
      return "(unformattable: " + std::string(fmt) + ")";
   }
   return line;
}

// The set's number is a template argument, so each instance is a plain function with its own
// address that can be passed to Init, and the recorded line tells whose callbacks the library has
// stored.
template <int N>
void
LogTo(const char *fmt, va_list args)
{
   gSet[N].logs.push_back(Format(fmt, args));
}
template <int N>
void
WarnTo(const char *fmt, va_list args)
{
   gSet[N].warnings.push_back(Format(fmt, args));
}
template <int N>
void
PanicTo(const char *fmt, va_list args)
{
   gSet[N].panics.push_back(Format(fmt, args));
}

using LogFn = void(const char *, ...);

class Entry : public testing::Test {
protected:
   void SetUp() override
   {
      // The library may still hold pointers to these functions from an earlier test; only the
      // recorded lines are reset here, not what the library has stored.
      gSet[0] = gSet[1] = Callbacks();
      host_.reset(new PluginHost(zandonfs::test::PluginPath(), RTLD_NOW | RTLD_LOCAL, false));
      nas_ = host_->Nas();
      log_ = reinterpret_cast<LogFn *>(host_->Symbol("Log"));
      warning_ = reinterpret_cast<LogFn *>(host_->Symbol("Warning"));
      // A fatal failure in SetUp keeps gtest from running the test body, so the tests can call
      // both functions without checking them.
      ASSERT_NE(nullptr, log_);
      ASSERT_NE(nullptr, warning_);
   }

   VixError InitWith0() { return nas_->diskLibPlugin.Init(LogTo<0>, WarnTo<0>, PanicTo<0>); }
   VixError InitWith1() { return nas_->diskLibPlugin.Init(LogTo<1>, WarnTo<1>, PanicTo<1>); }
   // Each successful Init needs one Done, or the use count left behind makes the next test's Init
   // keep the old callbacks.
   void Done() { nas_->diskLibPlugin.Done(); }

   std::unique_ptr<PluginHost> host_;
   VixDiskLibNasPlugin *nas_ = nullptr;
   LogFn *log_ = nullptr;
   LogFn *warning_ = nullptr;
};

TEST_F(Entry, ListsOneNasPluginThenNull)
{
   VixDiskLibPlugin **list = host_->EntryPoint();
   ASSERT_NE(nullptr, list);
   ASSERT_NE(nullptr, list[0]);
   EXPECT_EQ(nullptr, list[1]);
   // The list must point at the exported descriptor itself, not at a copy of it.
   EXPECT_EQ(host_->Symbol("ZandoNasPlugin"), static_cast<void *>(list[0]));
}

TEST_F(Entry, DescriptorFields)
{
   const VixDiskLibPlugin &p = nas_->diskLibPlugin;
   EXPECT_EQ(1, p.majorVersion);
   EXPECT_EQ(1, p.minorVersion);
   EXPECT_EQ(VIXDISKLIB_PLUGIN_TYPE_NAS, p.type);
   ASSERT_NE(nullptr, p.name);
   EXPECT_STREQ("ZandolinNasPlugin", p.name);
   // Comparing addresses shows that the descriptor and the exported symbols lead to the same
   // functions.
   EXPECT_EQ(host_->Symbol("ZandoNas_PluginInit"), reinterpret_cast<void *>(p.Init));
   EXPECT_EQ(host_->Symbol("ZandoNas_PluginDone"), reinterpret_cast<void *>(p.Done));
   EXPECT_NE(nullptr, nas_->StartSession);
   EXPECT_NE(nullptr, nas_->EndSession);
   EXPECT_NE(nullptr, nas_->ExecPrimitive);
   EXPECT_NE(nullptr, nas_->SupportStatus);
   // The four session operations are reached only through the descriptor.
   for (const char *hidden : {"ZandoNas_StartSession", "ZandoNas_EndSession", "ZandoNas_ExecPrimitive",
                              "ZandoNas_SupportStatus", "gSessionHead", "gUseCount"}) {
      EXPECT_EQ(nullptr, host_->Symbol(hidden)) << hidden;
   }
}

TEST_F(Entry, LogFunctionsForwardFormatAndArguments)
{
   ASSERT_EQ(VIX_OK, InitWith0());
   // 18446744073709551615 is the largest 64-bit unsigned value: an argument narrowed to 32 bits or
   // read as signed on the way to the callback would print differently.
   log_("ZandolinNasPlugin: %s %d %llu", "a", -7, 18446744073709551615ull);
   warning_("ZandolinNasPlugin: w%c", '!');
   EXPECT_EQ((std::vector<std::string>{"ZandolinNasPlugin: a -7 18446744073709551615"}), gSet[0].logs);
   EXPECT_EQ((std::vector<std::string>{"ZandolinNasPlugin: w!"}), gSet[0].warnings);
   Done();
}

// The use count goes 1, 2, 1, 0. Callbacks are stored only by the Init that raises it from 0, so
// set 1 receives nothing.
TEST_F(Entry, SecondInitKeepsTheFirstCallbacks)
{
   ASSERT_EQ(VIX_OK, InitWith0());
   ASSERT_EQ(VIX_OK, InitWith1());
   log_("one");
   Done();
   log_("two");  // the count is still 1: the callbacks stay
   EXPECT_EQ((std::vector<std::string>{"one", "two"}), gSet[0].logs);
   EXPECT_TRUE(gSet[1].logs.empty());
   Done();
}

TEST_F(Entry, SecondInitWithNullsSucceeds)
{
   ASSERT_EQ(VIX_OK, InitWith0());
   // Null callbacks are accepted here because the count is already 1 and the arguments are not
   // stored. The call still counts, hence two Dones.
   EXPECT_EQ(VIX_OK, nas_->diskLibPlugin.Init(nullptr, nullptr, nullptr));
   log_("still here");
   EXPECT_EQ((std::vector<std::string>{"still here"}), gSet[0].logs);
   Done();
   Done();
}

struct NullCase {
   const char *name;
   bool log, warn, panic;  // which callbacks are passed
};

// Each callback missing alone, then all three, so that a check skipping one of them is noticed.
const NullCase kNullCases[] = {
   {"NoLog", false, true, true},
   {"NoWarning", true, false, true},
   {"NoPanic", true, true, false},
   {"None", false, false, false},
};

class FirstInit : public Entry, public testing::WithParamInterface<NullCase> {};

TEST_P(FirstInit, WithANullCallbackFailsAndStoresNothing)
{
   const NullCase &c = GetParam();
   // A known state: set 0 stored (callbacks are never cleared), count 0.
   ASSERT_EQ(VIX_OK, InitWith0());
   Done();
   // Drops what the setup may have recorded, so that the lists below hold only what comes after
   // the failed Init.
   gSet[0] = Callbacks();

   // The callbacks that are passed belong to set 1. Had the failed Init stored any log or warning
   // function before finding the null, the next lines would land in set 1 instead of set 0.
   EXPECT_EQ(VIX_E_INVALID_ARG, nas_->diskLibPlugin.Init(c.log ? LogTo<1> : nullptr, c.warn ? WarnTo<1> : nullptr,
                                                         c.panic ? PanicTo<1> : nullptr));
   log_("after the failed Init");
   warning_("after the failed Init");
   EXPECT_EQ((std::vector<std::string>{"after the failed Init"}), gSet[0].logs);
   EXPECT_EQ((std::vector<std::string>{"after the failed Init"}), gSet[0].warnings);
   EXPECT_TRUE(gSet[1].logs.empty());
   EXPECT_TRUE(gSet[1].warnings.empty());

   // The count stayed 0: a good Init stores its callbacks, and one Done ends it.
   ASSERT_EQ(VIX_OK, InitWith1());
   // Had the failed Init raised the count, the good one would have been a second Init and this
   // line would have gone to set 0.
   log_("kept");
   EXPECT_EQ((std::vector<std::string>{"kept"}), gSet[1].logs);
   Done();
   // Storing set 0 again proves that the single Done brought the count back to 0; otherwise
   // "replaced" would appear in set 1.
   ASSERT_EQ(VIX_OK, InitWith0());
   log_("replaced");
   EXPECT_EQ((std::vector<std::string>{"after the failed Init", "replaced"}), gSet[0].logs);
   EXPECT_EQ((std::vector<std::string>{"kept"}), gSet[1].logs);
   Done();
}

INSTANTIATE_TEST_SUITE_P(Table, FirstInit, testing::ValuesIn(kNullCases), zandonfs::test::CaseName<NullCase>);

// The count runs 1, 2, 1, 2, 1, 0, 1, 0. Line "a" is written at count 2, reached from 1, so set 0
// still receives it; "b" follows an Init from 0, so it goes to set 1.
TEST_F(Entry, TwoInitsNeedTwoDones)
{
   ASSERT_EQ(VIX_OK, InitWith0());
   ASSERT_EQ(VIX_OK, InitWith0());
   Done();
   ASSERT_EQ(VIX_OK, InitWith1());  // count 2 again: still the first callbacks
   log_("a");
   Done();
   Done();
   ASSERT_EQ(VIX_OK, InitWith1());  // count was 0
   log_("b");
   Done();
   EXPECT_EQ((std::vector<std::string>{"a"}), gSet[0].logs);
   EXPECT_EQ((std::vector<std::string>{"b"}), gSet[1].logs);
}

TEST_F(Entry, LastDoneWithoutSessionsWarnsNothing)
{
   ASSERT_EQ(VIX_OK, InitWith0());
   ASSERT_EQ(VIX_OK, InitWith0());
   Done();
   Done();
   EXPECT_TRUE(gSet[0].warnings.empty());
   EXPECT_TRUE(gSet[0].panics.empty());
   // Init and Done themselves must not log either, as nothing else was called.
   EXPECT_TRUE(gSet[0].logs.empty());
}

TEST_F(Entry, EndSessionZeroIsInvalid)
{
   ASSERT_EQ(VIX_OK, InitWith0());
   // The id is refused without a log line, which the next check relies on.
   EXPECT_EQ(VIX_E_INVALID_ARG, nas_->EndSession(0));
   EXPECT_TRUE(gSet[0].logs.empty());
   Done();
}

}  // namespace
