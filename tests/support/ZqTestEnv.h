#pragma once
// Fixture for tests that touch the stand-ins: a fresh platform home per test, which is
// also the working directory (the program log and other working-directory files are the
// test's own while tests run in parallel), and a clean control state before and after.
// The home is there from the fixture's construction to its destruction: the members of a
// derived fixture, made before SetUp and destroyed after TearDown, write into it too, never
// into the shared working directory.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

class ZqTestEnv : public ::testing::Test {
protected:
    ZqTestEnv();
    ~ZqTestEnv() override;
    void SetUp() override;
    void TearDown() override;
    // The test's own platform home (also its scratch folder).
    std::string const& Home() const { return m_home; }
    // A path inside the platform home.
    std::string PathIn(std::string const& name) const { return m_home + "/" + name; }
    // Whether a recent debug-log line ends in the text (trailing blanks count).
    static bool LoggedLineEnding(std::string const& tail);
    // How many recent debug-log lines end in the text.
    static size_t CountLoggedLinesEnding(std::string const& tail);

public:
    // The recent debug-log lines, one a line: why a stand-in refused, for a failure message.
    static std::string RecentLog();

private:
    // A fresh home, also the working directory.
    void Enter();
    // Back to the working directory before Enter, the home removed.
    void Leave();

    std::string m_home;
    std::string m_oldCwd;
    bool m_tornDown = false;
};
