// Start-up rules with their world passed in: the guard's loop, the watchdog, the context thread.
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "context/app_context.hpp"
#include "startup.hpp"

const pellax_shell::AssetTable& pellax_fixture_assets();

using namespace std::chrono_literals;
using pellax_desktop::GuardOutcome;
using pellax_shell::single_instance::LockState;

namespace {

// A guard world on a clock that only moves when the guard sleeps.
struct FakeGuard {
    std::chrono::steady_clock::time_point now{};
    std::chrono::milliseconds lock_freed_at{-1};   // negative: never
    std::chrono::milliseconds window_found_at{-1};  // negative: never
    LockState first = LockState::held_elsewhere;
    int attempts = 0, finds = 0, forwards = 0, sleeps = 0;
    std::chrono::steady_clock::time_point start{};

    pellax_desktop::GuardOps ops() {
        return {
            [this] {
                ++attempts;
                if (attempts == 1) return first;
                return lock_freed_at.count() >= 0 && now - start >= lock_freed_at ? LockState::acquired
                                                                                   : LockState::held_elsewhere;
            },
            [this] {
                ++finds;
                return window_found_at.count() >= 0 && now - start >= window_found_at ? 7 : -1;
            },
            [this](int fd) {
                EXPECT_EQ(fd, 7);
                ++forwards;
            },
            [this] { return now; },
            [this](std::chrono::milliseconds d) {
                ++sleeps;
                now += d;
            },
        };
    }
};

TEST(Guard, OutcomesOverTime) {
    struct Case {
        const char* name;
        LockState first;
        std::chrono::milliseconds freed, found;
        GuardOutcome outcome;
        int forwards;
        std::chrono::milliseconds at_least, at_most;  // time the guard spent
    };
    const Case cases[] = {
        {"free at once", LockState::acquired, -1ms, -1ms, GuardOutcome::go_on, 0, 0ms, 0ms},
        {"no lock file at all", LockState::failed, -1ms, -1ms, GuardOutcome::go_on, 0, 0ms, 0ms},
        {"window found at once", LockState::held_elsewhere, -1ms, 0ms, GuardOutcome::forwarded, 1, 0ms, 0ms},
        {"window appears later", LockState::held_elsewhere, -1ms, 100ms, GuardOutcome::forwarded, 1, 100ms, 125ms},
        {"held throughout", LockState::held_elsewhere, -1ms, -1ms, GuardOutcome::timed_out, 0, 5000ms, 5025ms},
        {"freed just before the deadline", LockState::held_elsewhere, 4990ms, -1ms, GuardOutcome::go_on, 0, 4990ms,
         5000ms},
        {"window on the last attempt", LockState::held_elsewhere, -1ms, 5000ms, GuardOutcome::forwarded, 1, 5000ms,
         5000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGuard g;
        g.first = c.first;
        g.lock_freed_at = c.freed;
        g.window_found_at = c.found;
        EXPECT_EQ(pellax_desktop::run_guard(g.ops()), c.outcome);
        EXPECT_EQ(g.forwards, c.forwards);
        EXPECT_GE(g.now - g.start, c.at_least);
        EXPECT_LE(g.now - g.start, c.at_most);
    }
}

TEST(Guard, RetriesEvery25MillisecondsForAtMostFiveSeconds) {
    FakeGuard g;
    EXPECT_EQ(pellax_desktop::run_guard(g.ops()), GuardOutcome::timed_out);
    EXPECT_EQ(g.sleeps, 200);
    EXPECT_EQ(g.finds, 201);
}

struct FakeWatchdog {
    std::vector<std::string> events;
    bool shown = false;
    bool shown_during_box = false;

    pellax_desktop::WatchdogOps ops() {
        return {
            [this](std::chrono::seconds s) { events.push_back("sleep " + std::to_string(s.count())); },
            [this] {
                events.push_back("read flag");
                return shown;
            },
            [this](const std::string& s) { events.push_back("stderr " + s); },
            [this](const std::string& text, const std::string& caption) {
                events.push_back("box " + caption + ": " + text);
                if (shown_during_box) shown = true;
            },
            [this](int code) { events.push_back("exit " + std::to_string(code)); },
        };
    }
};

TEST(Watchdog, AShownWindowDisarmsIt) {
    FakeWatchdog w;
    w.shown = true;
    pellax_desktop::startup_watchdog("Vannodore Pellax", w.ops());
    EXPECT_EQ(w.events, (std::vector<std::string>{"sleep 45", "read flag"}));
}

TEST(Watchdog, NoWindowIn45SecondsTellsTheUserThenEndsWith5EvenIfTheWindowCameMeanwhile) {
    FakeWatchdog w;
    w.shown_during_box = true;
    pellax_desktop::startup_watchdog("Vannodore Pellax", w.ops());
    const std::string message =
        "Vannodore Pellax could not bring up its window within 45 seconds and will close.\n\nPlease start it again. "
        "If this keeps happening, check that the WebKitGTK runtime (libwebkit2gtk-4.1) is installed and working.";
    EXPECT_EQ(w.events, (std::vector<std::string>{"sleep 45", "read flag", "stderr " + message + "\n",
                                                  "box Vannodore Pellax: " + message, "exit 5"}));
}

pellax_shell::AppContext throwing_builder() { throw std::runtime_error("literal did not parse"); }

pellax_shell::AppContext deep_builder() {
    // Needs far more than a default thread stack.
    volatile char big[6 * 1024 * 1024];
    big[0] = 1;
    big[sizeof big - 1] = big[0];
    return pellax_desktop::build_app_context_with(pellax_fixture_assets());
}

std::size_t g_builder_stack = 0;  // the stack size the builder ran on

pellax_shell::AppContext measuring_builder() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &g_builder_stack);
        pthread_attr_destroy(&attr);
    }
    return deep_builder();
}

TEST(ContextThread, BuildsOnAnEightMebibyteStack) {
    // New threads default to a small stack here, so only a thread that asks for its 8 MiB gets them (the
    // system's default is often 8 MiB already).
    pthread_attr_t saved, small;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_init(&small);
    pthread_attr_setstacksize(&small, 256 * 1024);
    ASSERT_EQ(pthread_setattr_default_np(&small), 0);
    const auto ctx = pellax_desktop::build_context_on_thread(measuring_builder);
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&small);
    pthread_attr_destroy(&saved);
    EXPECT_EQ(g_builder_stack, pellax_desktop::CONTEXT_STACK_SIZE);
    EXPECT_EQ(ctx.config.identifier, "ch.tessaverde.vannodore.pellax");
}

TEST(ContextThreadDeathTest, AFailedBuildEndsWith101AndOneLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(pellax_desktop::build_context_on_thread(throwing_builder), ::testing::ExitedWithCode(101),
                "generated application context failed during creation");
}

TEST(AppContext, HoldsTheProgramsIdentityAndHiddenMainWindow) {
    const auto ctx = pellax_desktop::build_app_context_with(pellax_fixture_assets());
    EXPECT_EQ(ctx.config.identifier, "ch.tessaverde.vannodore.pellax");
    EXPECT_EQ(ctx.config.product_name, "Vannodore Pellax");
    EXPECT_EQ(ctx.config.version, "35.9.24");
    EXPECT_EQ(ctx.package_info.version, (pellax_shell::SemVer{35, 9, 24}));
    ASSERT_EQ(ctx.config.windows.size(), 1u);
    const auto& w = ctx.config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Pellax");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.width, 1280);
    EXPECT_EQ(w.height, 800);
    EXPECT_EQ(w.min_width, 1280);
    EXPECT_EQ(w.min_height, 800);
    EXPECT_FALSE(w.visible);
    EXPECT_FALSE(w.maximized || w.fullscreen);
    // The icon: 32 x 32, transparent corners, the mark's red near the edge, white card strokes inside.
    ASSERT_EQ(ctx.icon.width, 32);
    const auto px = [&](int x, int y) { return ctx.icon.rgba + (y * 32 + x) * 4; };
    EXPECT_EQ(px(0, 0)[3], 0);
    EXPECT_EQ(px(31, 31)[3], 0);
    EXPECT_EQ(px(16, 2)[0], 229);
    EXPECT_EQ(px(16, 2)[1], 57);
    EXPECT_EQ(px(16, 2)[3], 255);
    int white = 0;
    for (int i = 0; i < 32 * 32; ++i) white += ctx.icon.rgba[i * 4 + 1] > 200 && ctx.icon.rgba[i * 4 + 3] == 255;
    EXPECT_GT(white, 40);
    // Only event subscription is granted among the plugin commands.
    EXPECT_TRUE(ctx.access_rules.admit("plugin:event|listen", "main", true));
    EXPECT_FALSE(ctx.access_rules.admit("plugin:window|close", "main", true));
}

}  // namespace
