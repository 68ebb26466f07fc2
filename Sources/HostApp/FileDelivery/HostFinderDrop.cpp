// Where batches a Viewer drops onto the Host's Finder land: the folder
// Finder shows in front, else the Desktop (or Downloads when the Desktop is
// kept in iCloud). They are delivered as copies are (HostStagedFileDelivery),
// without a receipt.

#include <system_error>

#include "HostApp/HostProbeDelegate.h"
#include "Platform/SimulatedMac/AppleScript.h"
#include "Platform/Files/Folders.h"

namespace fs = std::filesystem;

std::optional<fs::path> HostProbeDelegate::frontFinderWindowPath() {
    assertMainQueue();
    static constexpr const char* kSource =
        "tell application \"Finder\"\n"
        "    if (count of windows) > 0 then\n"
        "        try\n"
        "            set theTarget to target of front window\n"
        "            return POSIX path of (theTarget as alias)\n"
        "        end try\n"
        "    end if\n"
        "    return \"\"\n"
        "end tell";
    auto script = platform::AppleScript::make(kSource);
    if (!script) return std::nullopt;
    const auto outcome = script->execute();
    if (outcome.errorInfo) {
        auto message = outcome.errorInfo->find(platform::kAppleScriptErrorMessage);
        log("files: AppleScript Finder front window failed: " +
            (message == outcome.errorInfo->end() ? std::string("?") : message->second));
        return std::nullopt;
    }
    if (!outcome.stringValue || outcome.stringValue->empty()) return std::nullopt;
    return fs::path(*outcome.stringValue);
}

fs::path HostProbeDelegate::defaultDropDestination() {
    const fs::path desktop = platform::Folders::desktop();
    if (!desktop.empty() && !isICloudManaged(desktop)) return desktop;
    const fs::path downloads = platform::Folders::downloads();
    if (!downloads.empty()) return downloads;
    return platform::Folders::home() / "Downloads";
}

bool HostProbeDelegate::isICloudManaged(const fs::path& url) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(url, error);
    // Only a Mac keeps items in iCloud; here the folder's place tells.
    return (error ? url : resolved).string().find("/Library/Mobile Documents/") != std::string::npos;
}
