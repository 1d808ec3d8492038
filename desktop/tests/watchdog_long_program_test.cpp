// The start-up watchdog in the real program: a page that never asks for its window ends the program after 45 s,
// with the message on standard error and in an error box.
#include <gtest/gtest.h>

#include "desktop_rig.hpp"
#include "x11_util.hpp"

using namespace pellax_test;

namespace {

TEST(Watchdog, AWindowNeverShownEndsTheProgramWith5AfterTheUserSawTheMessage) {
    DesktopRig rig;
    XConnection x(rig.x->display());
    ASSERT_TRUE(x.ok());
    const auto t0 = std::chrono::steady_clock::now();
    Child program = rig.start({{"phase", "no-show"}});
    ASSERT_TRUE(rig.wait_report("hidden", program));
    std::this_thread::sleep_for(2s);
    const auto main_window = x.find("Pellax");
    EXPECT_FALSE(main_window && x.geometry(*main_window).mapped);  // created hidden, and stays so

    std::optional<Window> box;
    ASSERT_TRUE(eventually([&] { return (box = x.find("Vannodore Pellax")) && x.geometry(*box).mapped; }, 90s))
        << rig.log();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 45s);
    EXPECT_TRUE(program.running());  // it waits for the user
    EXPECT_NE(rig.log().find("Vannodore Pellax could not bring up its window within 45 seconds and will close."),
              std::string::npos)
        << rig.log();
    x.request_close(*box);
    EXPECT_EQ(program.wait(60s), 5);
}

}  // namespace
