// The PAM directory is driven through private configuration folders written
// here, so the real conversation and verdict mapping run without touching
// the machine's accounts, both in the calling thread and through a password
// checker process. The in-memory directory is what server tests use.

#include "Platform/Security/Directory.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Security/PasswordChecker.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The folder holding the PAM modules the tests use, if they are installed.
std::optional<fs::path> moduleDir() {
    for (const char* dir : {"/lib/x86_64-linux-gnu/security", "/usr/lib/x86_64-linux-gnu/security",
                            "/lib/aarch64-linux-gnu/security", "/usr/lib/aarch64-linux-gnu/security",
                            "/lib64/security", "/usr/lib64/security", "/lib/security", "/usr/lib/security"}) {
        if (fs::exists(fs::path(dir) / "pam_permit.so") && fs::exists(fs::path(dir) / "pam_deny.so")) return dir;
    }
    return std::nullopt;
}

// The parameter: whether checks go through a checker process.
class PamDirectoryTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        auto dir = moduleDir();
        if (!dir) GTEST_SKIP() << "pam_permit.so / pam_deny.so not installed (Debian: libpam-modules)";
        modules_ = *dir;
        std::string pattern = (fs::temp_directory_path() / "pam-conf-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        if (GetParam()) {
            auto started = PasswordChecker::start();
            ASSERT_TRUE(started) << started.error();
            checker_ = *started;
        }
    }
    void TearDown() override {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

    // A configuration folder `name` holding the given service files.
    std::string confDir(const std::string& name, const std::vector<std::pair<std::string, std::string>>& services) {
        const fs::path dir = root_ / name;
        fs::create_directories(dir);
        for (const auto& [service, body] : services) std::ofstream(dir / service) << body;
        return dir.string();
    }

    PamDirectory directory(std::string conf) const { return PamDirectory(std::move(conf), checker_); }

    // A script pam_exec runs with the password on its standard input.
    std::string script(const std::string& name, const std::string& body) const {
        const fs::path path = root_ / (name + ".sh");
        std::ofstream(path) << "#!/bin/sh\n" << body;
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }
    // A stack whose authentication is the script's exit status.
    std::string execStack(const std::string& scriptPath) const {
        return "auth [success=1 default=ignore] " + module("pam_exec.so") + " quiet expose_authtok " + scriptPath +
               "\nauth requisite " + module("pam_deny.so") + "\nauth required " + module("pam_permit.so") +
               "\naccount required " + module("pam_permit.so") + "\n";
    }

    std::string module(const std::string& name) const { return (modules_ / name).string(); }
    bool hasModule(const std::string& name) const { return fs::exists(modules_ / name); }

    // Both stacks answered by one module per stack.
    std::string stack(const std::string& authModule, const std::string& accountModule) const {
        return "auth required " + module(authModule) + "\naccount required " + module(accountModule) + "\n";
    }

    fs::path modules_;
    fs::path root_;
    std::shared_ptr<PasswordChecker> checker_;
};

INSTANTIATE_TEST_SUITE_P(InThisThreadOrThroughAChecker, PamDirectoryTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ThroughAChecker" : "InThisThread"; });

TEST_P(PamDirectoryTest, PermitServiceIsValidDenyServiceIsInvalid) {
    PamDirectory permit = directory(confDir("permit", {{"norvessal-host", stack("pam_permit.so", "pam_permit.so")}}));
    PamDirectory deny = directory(confDir("deny", {{"norvessal-host", stack("pam_deny.so", "pam_deny.so")}}));
    EXPECT_EQ(permit.verify("alice", "anything"), CredentialCheck::valid);
    EXPECT_EQ(deny.verify("alice", "anything"), CredentialCheck::invalid);

    // Authentication passing is not enough: the account stack must agree.
    PamDirectory refusedAccount = directory(confDir("account", {{"norvessal-host", stack("pam_permit.so", "pam_deny.so")}}));
    EXPECT_EQ(refusedAccount.verify("alice", "anything"), CredentialCheck::invalid);
}

TEST_P(PamDirectoryTest, OwnServiceWinsAndOtherIsTheFallback) {
    const auto both = confDir("both", {{"norvessal-host", stack("pam_deny.so", "pam_deny.so")},
                                       {"other", stack("pam_permit.so", "pam_permit.so")}});
    PamDirectory own = directory(both);
    EXPECT_EQ(own.serviceName(), "norvessal-host");
    EXPECT_EQ(own.verify("alice", "pw"), CredentialCheck::invalid);

    PamDirectory fallback = directory(confDir("fallback", {{"other", stack("pam_permit.so", "pam_permit.so")}}));
    EXPECT_EQ(fallback.serviceName(), "other");
    EXPECT_EQ(fallback.verify("alice", "pw"), CredentialCheck::valid);
}

TEST_P(PamDirectoryTest, ConfigurationThatCannotBeUsedIsUnavailable) {
    PamDirectory missingModule = directory(
        confDir("broken", {{"norvessal-host", "auth required " + (root_ / "pam_missing.so").string() +
                                                  "\naccount required " + module("pam_permit.so") + "\n"}}));
    EXPECT_EQ(missingModule.verify("alice", "pw"), CredentialCheck::unavailable);
    // A folder with neither service file makes pam_start itself fail; not
    // exercised here because libpam leaks on that path, which would fail
    // the sanitizer build.
}

TEST_P(PamDirectoryTest, NamesAndPasswordsPamCannotSeeWholeAreRefused) {
    // pam_permit would accept these; the C interface would check a
    // truncated string, so they must never reach it.
    PamDirectory permit = directory(confDir("permit", {{"norvessal-host", stack("pam_permit.so", "pam_permit.so")}}));
    EXPECT_EQ(permit.verify(std::string("alice\0evil", 10), "pw"), CredentialCheck::invalid);
    EXPECT_EQ(permit.verify("alice", std::string("pw\0rest", 7)), CredentialCheck::invalid);
    EXPECT_EQ(permit.verify("", "pw"), CredentialCheck::invalid);
}

// The conversation hands the password to a module that asks for it, and PAM
// holds the user name it was started with.
TEST_P(PamDirectoryTest, ConversationAnswersThePasswordPrompt) {
    if (!hasModule("pam_exec.so")) GTEST_SKIP() << "pam_exec.so not installed";
    const fs::path script = root_ / "check-password";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\n"
               "pw=$(tr -d '\\000')\n"
               "[ \"$PAM_USER\" = \"alice\" ] && [ \"$pw\" = \"s3cret pass\" ]\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    PamDirectory exec = directory(confDir(
        "exec", {{"norvessal-host", "auth [success=1 default=ignore] " + module("pam_exec.so") +
                                        " quiet expose_authtok " + script.string() + "\n" +
                                        "auth requisite " + module("pam_deny.so") + "\n" +
                                        "auth required " + module("pam_permit.so") + "\n" +
                                        "account required " + module("pam_permit.so") + "\n"}}));
    EXPECT_EQ(exec.verify("alice", "s3cret pass"), CredentialCheck::valid);
    EXPECT_EQ(exec.verify("alice", "s3cret"), CredentialCheck::invalid);
    EXPECT_EQ(exec.verify("alice", ""), CredentialCheck::invalid);
    EXPECT_EQ(exec.verify("bob", "s3cret pass"), CredentialCheck::invalid);
}

// Every PAM answer lands on the documented verdict; pam_debug returns
// whatever code it is told to.
TEST_P(PamDirectoryTest, PamCodesMapToVerdicts) {
    if (!hasModule("pam_debug.so")) GTEST_SKIP() << "pam_debug.so not installed";
    struct Case {
        const char* auth;
        const char* account;
        CredentialCheck expected;
    };
    const Case cases[] = {
        {"success", "success", CredentialCheck::valid},
        {"auth_err", "success", CredentialCheck::invalid},
        {"user_unknown", "success", CredentialCheck::invalid},
        {"maxtries", "success", CredentialCheck::invalid},
        {"success", "perm_denied", CredentialCheck::invalid},
        {"success", "acct_expired", CredentialCheck::invalid},
        {"success", "new_authtok_reqd", CredentialCheck::invalid},
        {"authinfo_unavail", "success", CredentialCheck::unavailable},
        {"system_err", "success", CredentialCheck::unavailable},
        {"cred_insufficient", "success", CredentialCheck::unavailable},
        {"abort", "success", CredentialCheck::unavailable},
        {"success", "system_err", CredentialCheck::unavailable},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string body = "auth required " + module("pam_debug.so") + " auth=" + c.auth + "\n" +
                                 "account required " + module("pam_debug.so") + " acct=" + c.account + "\n";
        PamDirectory debug = directory(confDir("debug" + std::to_string(index++), {{"norvessal-host", body}}));
        EXPECT_EQ(debug.verify("alice", "pw"), c.expected) << "auth=" << c.auth << " acct=" << c.account;
    }
}

// The checker's own ways to fail: each answers unavailable within the time
// limit, none takes the asker down, and none leaves checks unavailable for
// good.
class PasswordCheckerTest : public PamDirectoryTest {};
INSTANTIATE_TEST_SUITE_P(Checker, PasswordCheckerTest, ::testing::Values(true));

TEST_P(PasswordCheckerTest, ALateAnswerIsUnavailable) {
    if (!hasModule("pam_exec.so")) GTEST_SKIP() << "pam_exec.so not installed";
    auto hasty = PasswordChecker::start(0.3);
    ASSERT_TRUE(hasty) << hasty.error();
    const std::string slowConf = confDir("slow", {{"norvessal-host", execStack(script("slow", "sleep 3\n"))}});
    EXPECT_EQ(PamDirectory(slowConf, *hasty).verify("alice", "pw"), CredentialCheck::unavailable)
        << "past the time limit";
}

// A checker that is killed is started again for the next check, whose
// verdict is PAM's; one that dies again within the restart interval is not
// started again, and its checks are unavailable.
TEST_P(PasswordCheckerTest, AGoneCheckerIsStartedAgainAtMostOnceAnInterval) {
    auto started = PasswordChecker::start(PasswordChecker::defaultTimeLimitSeconds, 3600);
    ASSERT_TRUE(started) << started.error();
    const std::shared_ptr<PasswordChecker> checker = *started;
    PamDirectory permit(confDir("permit", {{"norvessal-host", stack("pam_permit.so", "pam_permit.so")}}), checker);
    PamDirectory deny(confDir("deny", {{"norvessal-host", stack("pam_deny.so", "pam_deny.so")}}), checker);
    // Killed and dead, but left for the checker to reap: a SIGKILL ends
    // the wait.
    auto killChecker = [](pid_t pid) {
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    };
    EXPECT_EQ(permit.verify("alice", "pw"), CredentialCheck::valid);

    const pid_t first = checker->processIdentifier();
    killChecker(first);
    EXPECT_EQ(permit.verify("alice", "pw"), CredentialCheck::valid) << "a new checker answers";
    EXPECT_EQ(deny.verify("alice", "pw"), CredentialCheck::invalid);
    const pid_t second = checker->processIdentifier();
    EXPECT_NE(second, first);
    EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), -1) << "the gone one was reaped";

    killChecker(second);
    EXPECT_EQ(permit.verify("alice", "pw"), CredentialCheck::unavailable) << "within the interval";
    EXPECT_EQ(permit.verify("alice", "pw"), CredentialCheck::unavailable) << "and stays so";
}

// Checks asked at once are inside PAM at once: the script of each waits
// (at most 10 s) until all four have come, and only then compares the
// password, behind a fail delay. Each runs in a process of its own, none of
// them the asking one, which PAM's helpers would otherwise be forked from.
TEST_P(PasswordCheckerTest, ChecksAtOnceRunSideBySideEachInAProcessOfItsOwn) {
    if (!hasModule("pam_exec.so") || !hasModule("pam_faildelay.so")) GTEST_SKIP() << "pam_exec / pam_faildelay missing";
    const fs::path arrived = root_ / "arrived";
    fs::create_directories(arrived);
    const std::string meet = script(
        "meet", "pw=$(tr -d '\\000')\n"
                "touch '" + arrived.string() + "'/$PPID\n"
                "n=0\n"
                "while [ $(ls '" + arrived.string() + "' | wc -l) -lt 4 ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n+1)); done\n"
                "[ $(ls '" + arrived.string() + "' | wc -l) -ge 4 ] && [ \"$pw\" = right ]\n");
    PamDirectory meeting = directory(
        confDir("meet", {{"norvessal-host", "auth optional " + module("pam_faildelay.so") + " delay=500000\n" +
                                                execStack(meet)}}));
    const std::vector<std::string> passwords{"right", "wrong", "right", "wrong"};
    std::vector<CredentialCheck> verdicts(passwords.size());
    std::vector<std::thread> checks;
    for (size_t i = 0; i < passwords.size(); ++i)
        checks.emplace_back([&, i] { verdicts[i] = meeting.verify("alice", passwords[i]); });
    for (auto& check : checks) check.join();
    for (size_t i = 0; i < passwords.size(); ++i)
        EXPECT_EQ(verdicts[i], passwords[i] == "right" ? CredentialCheck::valid : CredentialCheck::invalid)
            << "check " << i;
    std::set<std::string> askers;
    for (const auto& entry : fs::directory_iterator(arrived)) askers.insert(entry.path().filename().string());
    EXPECT_FALSE(askers.count(std::to_string(::getpid()))) << "PAM ran in the asking process";
    EXPECT_EQ(askers.size(), passwords.size()) << "a process of its own for each check";
}

TEST(InMemoryDirectory, ChecksNameAndPasswordExactly) {
    InMemoryDirectory directory;
    EXPECT_EQ(directory.verify("alice", ""), CredentialCheck::invalid);
    directory.setUser("alice", "pw1");
    directory.setUser("bob", "pw2");
    EXPECT_EQ(directory.verify("alice", "pw1"), CredentialCheck::valid);
    EXPECT_EQ(directory.verify("bob", "pw2"), CredentialCheck::valid);
    EXPECT_EQ(directory.verify("alice", "pw2"), CredentialCheck::invalid);
    EXPECT_EQ(directory.verify("Alice", "pw1"), CredentialCheck::invalid);
    EXPECT_EQ(directory.verify("carol", "pw1"), CredentialCheck::invalid);

    directory.setUser("alice", "changed");
    EXPECT_EQ(directory.verify("alice", "pw1"), CredentialCheck::invalid);
    EXPECT_EQ(directory.verify("alice", "changed"), CredentialCheck::valid);
}

TEST(InMemoryDirectory, UnavailableOverridesEveryAnswerUntilCleared) {
    InMemoryDirectory directory;
    directory.setUser("alice", "pw");
    directory.setUnavailable(true);
    EXPECT_EQ(directory.verify("alice", "pw"), CredentialCheck::unavailable);
    EXPECT_EQ(directory.verify("alice", "wrong"), CredentialCheck::unavailable);
    directory.setUnavailable(false);
    EXPECT_EQ(directory.verify("alice", "pw"), CredentialCheck::valid);
}

}  // namespace
}  // namespace platform
