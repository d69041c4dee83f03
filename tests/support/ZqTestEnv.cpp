// The per-test platform home and working directory, and the stand-ins' control state cleared around each test.
#include "tests/support/ZqTestEnv.h"

#include <cstdlib>
#include <filesystem>

#include "platform/control/ZqControl.h"
#include "platform/log/EvDebug.h"
#include "platform/log/EvEvent.h"
#include "platform/server/ZQJobClient.h"
#include "platform/server/ZQMediaManager.h"

ZqTestEnv::ZqTestEnv() { Enter(); }

ZqTestEnv::~ZqTestEnv() { Leave(); }

void ZqTestEnv::SetUp() {
    zqcontrol::ResetAll();
    EvEvent::ClearRaised();
    EvDebug::ClearRecentLines();
    ZQMMStandin::Reset();
    ZQJobClient::ClearCalls();
    // A test that tears down and sets up again, for a fresh start within the test, gets a
    // fresh home too.
    if (m_tornDown) {
        Leave();
        Enter();
        m_tornDown = false;
    }
}

void ZqTestEnv::TearDown() {
    zqcontrol::ResetAll();
    m_tornDown = true;
}

void ZqTestEnv::Enter() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zqtest.XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    ASSERT_NE(made, nullptr);
    m_home = made;
    ::setenv("ZQ_PLATFORM_HOME", m_home.c_str(), 1);
    m_oldCwd = std::filesystem::current_path().string();
    std::filesystem::current_path(m_home);
}

void ZqTestEnv::Leave() {
    if (m_home.empty()) return;
    std::error_code ec;
    std::filesystem::current_path(m_oldCwd, ec);
    std::filesystem::remove_all(m_home, ec);
    ::unsetenv("ZQ_PLATFORM_HOME");
    m_home.clear();
}

size_t ZqTestEnv::CountLoggedLinesEnding(std::string const& tail) {
    size_t n = 0;
    for (auto const& l : EvDebug::RecentLines())
        if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) ++n;
    return n;
}

bool ZqTestEnv::LoggedLineEnding(std::string const& tail) { return CountLoggedLinesEnding(tail) != 0; }

std::string ZqTestEnv::RecentLog() {
    std::string all;
    for (auto const& l : EvDebug::RecentLines()) all += l + "\n";
    return all;
}
