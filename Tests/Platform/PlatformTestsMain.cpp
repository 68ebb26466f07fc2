// The platform tests' own main: the password checkers they start run this
// program again, as the Host's checker runs the Host's.

#include <gtest/gtest.h>

#include "Platform/Security/PasswordChecker.h"

int main(int argc, char** argv) {
    platform::PasswordChecker::serveIfAsked(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
