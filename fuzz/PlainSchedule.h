#pragma once
// For targets whose every input runs a great deal of the Host: the entropic
// schedule keeps a frequency for each feature an input touches, and that
// bookkeeping took most of such a target's time on short inputs (24 inputs
// a second with it, 85 without, for the server's target). A run that names
// its own schedule keeps it. Call from LLVMFuzzerInitialize.

#include <algorithm>
#include <string_view>
#include <vector>

inline void usePlainScheduleUnlessNamed(int* argc, char*** argv) {
    static std::vector<char*> args(*argv, *argv + *argc);
    static char plainSchedule[] = "-entropic=0";
    const bool named = std::any_of(args.begin(), args.end(),
                                   [](const char* a) { return std::string_view(a).starts_with("-entropic="); });
    if (!named) args.insert(args.begin() + 1, plainSchedule);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
}
