/*
 * Checks credentials for PamDirectory and InMemoryDirectory. PamDirectory::verify rejects bad
 * input itself, then picks a PAM service on each call and either passes the check to its
 * PasswordChecker or runs askPam in the calling thread. askPam starts PAM with a conversation that
 * answers prompts from a Credentials pair pointing at the caller's strings. It runs authentication
 * and then account management, and maps the final status to a verdict. InMemoryDirectory answers
 * from a map under a mutex.
 */
#include "Platform/Security/Directory.h"

#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "Platform/Security/PasswordChecker.h"

namespace platform {

Directory::~Directory() = default;

namespace {

// Points at askPam's own arguments, so it is valid only while askPam runs; PAM calls the
// conversation only from inside pam_authenticate and pam_acct_mgmt.
struct Credentials {
    const std::string* user;
    const std::string* password;
};

// Wipes and frees the first `count` answers and the array itself.
void freeResponses(pam_response* responses, int count) {
    for (int i = 0; i < count; ++i) {
        if (char* text = responses[i].resp) {
            // Volatile writes so the compiler cannot drop the wipe of a
            // buffer that is about to be freed.
            volatile char* p = text;
            while (*p) *p++ = 0;
            std::free(text);
        }
    }
    std::free(responses);
}

// Answers PAM's prompts from the credentials: the password for a hidden
// prompt, the user name for a visible one. Informational and error messages
// get no answer. Any other kind of prompt, or any allocation failure, fails
// the whole conversation with everything allocated so far released.
int converse(int count, const pam_message** messages, pam_response** out, void* appdata) {
    // Bounding count by PAM_MAX_NUM_MSG keeps the calloc small; on every later failure *out stays
    // null, so PAM never sees a half-built array.
    if (count <= 0 || count > PAM_MAX_NUM_MSG || !messages || !out || !appdata) return PAM_CONV_ERR;
    *out = nullptr;
    const auto* credentials = static_cast<const Credentials*>(appdata);
    auto* responses = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!responses) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const pam_message* message = messages[i];
        if (!message) {
            // Only the first i entries can hold strings; entries from i on are still zeroed by
            // calloc.
            freeResponses(responses, i);
            return PAM_CONV_ERR;
        }
        const std::string* answer = nullptr;
        switch (message->msg_style) {
            case PAM_PROMPT_ECHO_OFF: answer = credentials->password; break;
            case PAM_PROMPT_ECHO_ON: answer = credentials->user; break;
            case PAM_ERROR_MSG:
            case PAM_TEXT_INFO: break;
            default:
                freeResponses(responses, i);
                return PAM_CONV_ERR;
        }
        if (answer) {
            responses[i].resp = strdup(answer->c_str());
            if (!responses[i].resp) {
                freeResponses(responses, i);
                return PAM_BUF_ERR;
            }
        }
        // A message with no answer keeps the null resp calloc gave it.
        responses[i].resp_retcode = 0;
    }
    *out = responses;
    return PAM_SUCCESS;
}

// Statuses where PAM did judge the account; any other failure, such as PAM_ABORT, falls through in
// verdict() to unavailable.
bool isRefusal(int status) {
    switch (status) {
        case PAM_AUTH_ERR:
        case PAM_USER_UNKNOWN:
        case PAM_MAXTRIES:
        case PAM_PERM_DENIED:
        case PAM_ACCT_EXPIRED:
        case PAM_NEW_AUTHTOK_REQD:
        case PAM_AUTHTOK_EXPIRED:
            return true;
        default:
            return false;
    }
}

CredentialCheck verdict(int status) {
    if (status == PAM_SUCCESS) return CredentialCheck::valid;
    return isRefusal(status) ? CredentialCheck::invalid : CredentialCheck::unavailable;
}

}  // namespace

PamDirectory::PamDirectory(std::string confDir, std::shared_ptr<PasswordChecker> checker)
    : confDir_(std::move(confDir)), checker_(std::move(checker)) {}

// Takes whatever forHost() holds when the directory is built; if that is null, every check runs
// askPam in the calling thread.
std::shared_ptr<PasswordChecker> PamDirectory::hostChecker() { return PasswordChecker::forHost(); }

// With confDir set, only that folder is consulted: confDir "/tmp/pam" without
// "/tmp/pam/norvessal-host" gives "other" even when /etc/pam.d has the file. A filesystem error
// reported through ec counts as absent.
std::string PamDirectory::serviceName() const {
    std::error_code ec;
    if (!confDir_.empty())
        return std::filesystem::exists(std::filesystem::path(confDir_) / kServiceName, ec) ? kServiceName
                                                                                            : kFallbackServiceName;
    for (const char* dir : {"/etc/pam.d", "/usr/lib/pam.d"}) {
        if (std::filesystem::exists(std::filesystem::path(dir) / kServiceName, ec)) return kServiceName;
    }
    return kFallbackServiceName;
}

CredentialCheck PamDirectory::verify(const std::string& user, const std::string& password) {
    // Rejected before any service lookup or process hand-off, so PAM never sees a truncated C
    // string.
    if (user.empty() || user.find('\0') != std::string::npos || password.find('\0') != std::string::npos)
        return CredentialCheck::invalid;
    const std::string service = serviceName();
    if (checker_) return checker_->verify(service, confDir_, user, password);
    return askPam(service, confDir_, user, password);
}

CredentialCheck PamDirectory::askPam(const std::string& service, const std::string& confDir, const std::string& user,
                                     const std::string& password) {
    Credentials credentials{&user, &password};
    const pam_conv conversation{&converse, &credentials};
    pam_handle_t* handle = nullptr;
    int status = confDir.empty()
                     ? pam_start(service.c_str(), user.c_str(), &conversation, &handle)
                     : pam_start_confdir(service.c_str(), user.c_str(), &conversation, confDir.c_str(), &handle);
    if (status != PAM_SUCCESS) {
        // pam_start may set the handle even when it fails; pam_end releases it.
        if (handle) pam_end(handle, status);
        return CredentialCheck::unavailable;
    }
    // PAM_SILENT: the conversation has no one to show messages to.
    status = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    // Account management runs only after authentication succeeded. Whichever status came last goes
    // to pam_end and verdict(), so PAM_ACCT_EXPIRED here gives invalid.
    if (status == PAM_SUCCESS) status = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    pam_end(handle, status);
    return verdict(status);
}

void InMemoryDirectory::setUser(const std::string& name, const std::string& password) {
    std::lock_guard lock(mutex_);
    passwords_[name] = password;
}

void InMemoryDirectory::setUnavailable(bool unavailable) {
    std::lock_guard lock(mutex_);
    unavailable_ = unavailable;
}

CredentialCheck InMemoryDirectory::verify(const std::string& user, const std::string& password) {
    std::lock_guard lock(mutex_);
    if (unavailable_) return CredentialCheck::unavailable;
    const auto it = passwords_.find(user);
    // Only an exact match is valid; an unknown user is invalid, not unavailable.
    return it != passwords_.end() && it->second == password ? CredentialCheck::valid : CredentialCheck::invalid;
}

}  // namespace platform
