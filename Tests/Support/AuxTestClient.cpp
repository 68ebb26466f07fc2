/*
 * Drives one aux-framed TCP connection for tests. The receive handler cuts incoming bytes into
 * packets and stores each one in a shared State, with a parallel taken mark; it can also
 * acknowledge video frames on the spot. Sends collect in unsent_ and go out together in flush(),
 * which the waits that expect an answer call first. Each wait then runs the virtual runtime until
 * its condition holds or a limit passes, and claims what it returns by setting its taken mark, so
 * later waits skip it. logIn hands a PendingLogin to the State, whose advanceLogin runs from both
 * connection handlers: it verifies the proof, sends the sealed login and lets go of the held clock
 * once the exchange ends.
 */
#include "Support/AuxTestClient.h"

#include "HostApp/AuxServer/V230HostAudioAuxServer.h"
#include "Platform/Security/Crypto.h"

namespace crypto = platform::crypto;

AuxTestClient::AuxTestClient(std::shared_ptr<platform::VirtualRuntime> runtime, uint16_t port,
                             uint8_t associatedData, const std::string& localAddress, const std::string& host)
    : runtime_(std::move(runtime)), state_(std::make_shared<State>()), associatedData_(associatedData) {
    // settle() is a round trip for an identity proof, as many times as a
    // test needs; the limit after login has its own test, which restores it.
    V230HostAudioAuxServer::setIdentityProofLimitAfterLoginForTesting(false);
    connection_ = platform::TcpConnection::connect(host, port, localAddress, /*noDelay=*/true);
    // State keeps only weak pointers to the connection and runtime: the connection owns the
    // handlers, which own State, so strong pointers here would form a cycle.
    state_->connection = connection_;
    state_->runtime = runtime_;
    // The handlers capture this copy of the State pointer, not `this`, so a callback that runs
    // late still finds live State.
    auto state = state_;
    connection_->stateUpdateHandler = [state](platform::ConnectionState s, const std::string&) {
        if (s == platform::ConnectionState::ready) state->ready = true;
        if (s == platform::ConnectionState::failed || s == platform::ConnectionState::cancelled) state->closed = true;
        // A failed or cancelled connection ends a login under way, so the clock held for it is let
        // go here as well.
        state->advanceLogin();
    };
    connection_->receiveHandler = [state](std::span<const uint8_t> data, bool isComplete, const std::string&) {
        // The cutter keeps a partial packet across reads; the loop drains every complete packet in
        // this read and stops at the first status that is not a whole packet.
        state->cutter.append(data);
        for (;;) {
            auto next = state->cutter.next();
            if (next.status != AuxPacketCutter::Status::packet) break;
            state->packets.push_back({next.header, {next.payload.begin(), next.payload.end()}});
            // takenMarks grows with packets, so index i of one always matches index i of the
            // other.
            state->takenMarks.push_back(false);
            // The acknowledgement is written straight to the connection, bypassing unsent_, so it
            // does not wait for the test's next flush.
            if (state->acknowledgesFrames && next.header.type == AuxPacketType::videoFrame)
                if (auto connection = state->connection.lock())
                    connection->send(makeAuxPacket(AuxPacketType::videoFrameAck, 0, {}, 0));
        }
        // The last packets of a finished stream are stored before closed is set, so a wait still
        // finds them.
        if (isComplete) state->closed = true;
        state->advanceLogin();
    };
    connection_->start(queue_);
}

AuxTestClient::~AuxTestClient() { connection_->cancel(); }

void AuxTestClient::State::advanceLogin() {
    // Once the clock is released, or no login is under way, handler calls do nothing here.
    if (!login || !login->clockHeld) return;
    if (!login->sent && !login->failed && !closed) {
        // Only the first untaken proof is used; it is marked taken even if it fails to verify, so
        // no wait later receives it.
        for (size_t i = 0; i < packets.size() && !login->proof; ++i) {
            if (takenMarks[i] || packets[i].header.type != AuxPacketType::hostIdentityProof) continue;
            takenMarks[i] = true;
            auto proof = HostIdentityProofPayload::decode(packets[i].payload);
            auto message = proof ? HostIdentityProofPayload::signedMessage(login->challenge, proof->hostEphemeralPublicKey)
                                 : std::vector<uint8_t>{};
            // A proof that does not verify ends the login: nothing is sealed to it.
            if (!proof || !crypto::ed25519Verify(proof->hostPublicKey, message, proof->signature)) {
                login->failed = true;
                break;
            }
            login->proof = proof;
        }
        // sent guards this step, so the login is sealed and sent at most once across repeated
        // handler calls.
        if (login->proof && !login->failed && !closed) {
            if (auto c = connection.lock())
                c->send(makeAuxPacket(AuxPacketType::viewerLogin, 0,
                                      sealLogin(login->credentials, login->proof->hostEphemeralPublicKey,
                                                login->associatedData),
                                      0));
            login->sent = true;
        }
    }
    // The login ends on close, on failure, or when an untaken hostSessionInfo arrives; that packet
    // is left untaken for logIn to claim.
    bool ended = closed || login->failed;
    for (size_t i = 0; i < packets.size(); ++i)
        ended = ended || (!takenMarks[i] && packets[i].header.type == AuxPacketType::hostSessionInfo);
    if (!ended) return;
    // clockHeld is cleared before the release, so logIn's wait ends and logIn does not release the
    // clock a second time.
    login->clockHeld = false;
    if (auto r = runtime.lock()) r->releaseClock();
}

bool AuxTestClient::waitConnected() {
    // Returns false both when the limit passes and when the connection closes before it is ready.
    return runtime_->runUntil([&] { return state_->ready || state_->closed; }) && state_->ready;
}

void AuxTestClient::send(AuxPacketType type, std::span<const uint8_t> payload) {
    sendRaw(makeAuxPacket(type, 0, payload, 0));
}

void AuxTestClient::sendRaw(std::vector<uint8_t> bytes) {
    // A packet of many MiB is taken as it is, not copied again.
    if (unsent_.empty()) {
        unsent_ = std::move(bytes);
        return;
    }
    unsent_.insert(unsent_.end(), bytes.begin(), bytes.end());
}

void AuxTestClient::flush() {
    if (unsent_.empty()) return;
    connection_->send(std::move(unsent_));
    // A moved-from vector's contents are unspecified; clearing it keeps the empty-buffer move path
    // in sendRaw correct.
    unsent_.clear();
}

void AuxTestClient::setReadingPaused(bool paused) { connection_->setReadingPaused(paused); }

// Counts both the gathered sends and what the connection still holds unwritten.
size_t AuxTestClient::unsentBytes() const { return unsent_.size() + connection_->unsentBytes(); }

int AuxTestClient::descriptor() const { return connection_->fileDescriptorForTesting(); }

std::optional<ReceivedAuxPacket> AuxTestClient::waitForPacket(AuxPacketType type) {
    flush();
    std::optional<size_t> found;
    runtime_->runUntil(
        [&] {
            // Each check rescans from the start, so the earliest untaken packet of the type wins.
            for (size_t i = 0; i < state_->packets.size(); ++i) {
                if (!state_->takenMarks[i] && state_->packets[i].header.type == type) {
                    found = i;
                    return true;
                }
            }
            // A close ends the wait, but a matching packet stored before the close is still found
            // first.
            return state_->closed;
        },
        5);
    if (!found) return std::nullopt;
    state_->takenMarks[*found] = true;
    return state_->packets[*found];
}

bool AuxTestClient::waitClosed() {
    flush();
    return runtime_->runUntil([&] { return state_->closed; }, 5);
}

void AuxTestClient::settle() {
    // A round trip through the server proves it has handled everything sent
    // before: the identity proof comes back only after earlier packets.
    size_t before = state_->packets.size();
    std::array<uint8_t, 32> challenge{};
    send(AuxPacketType::hostIdentityChallenge, challenge);
    flush();
    runtime_->runUntil([&] {
        // Scanning only from `before` keeps an earlier proof from ending the wait too soon.
        for (size_t i = before; i < state_->packets.size(); ++i)
            if (state_->packets[i].header.type == AuxPacketType::hostIdentityProof) return true;
        return state_->closed;
    }, 5);
    for (size_t i = before; i < state_->packets.size(); ++i) {
        if (state_->packets[i].header.type == AuxPacketType::hostIdentityProof) {
            // The proof is marked taken, so a later waitForPacket for proofs does not receive this
            // one.
            state_->takenMarks[i] = true;
            break;
        }
    }
}

// A fresh random challenge goes out each call; the signature must cover that challenge and the
// ephemeral key, and only a proof that verifies is kept for sealedLogin.
std::optional<HostIdentityProofPayload> AuxTestClient::requestIdentity() {
    HostIdentityChallengePayload challenge;
    auto random = crypto::randomBytes(32);
    std::copy(random.begin(), random.end(), challenge.challenge.begin());
    send(AuxPacketType::hostIdentityChallenge, challenge.encode());
    auto reply = waitForPacket(AuxPacketType::hostIdentityProof);
    if (!reply) return std::nullopt;
    auto proof = HostIdentityProofPayload::decode(reply->payload);
    if (!proof) return std::nullopt;
    auto message = HostIdentityProofPayload::signedMessage(challenge.challenge, proof->hostEphemeralPublicKey);
    if (!crypto::ed25519Verify(proof->hostPublicKey, message, proof->signature)) return std::nullopt;
    proof_ = proof;
    return proof;
}

std::vector<uint8_t> AuxTestClient::sealedLogin(const ViewerLoginCredentials& credentials,
                                                std::optional<uint8_t> associatedDataOverride) const {
    std::array<uint8_t, 32> hostKey{};
    if (proof_) hostKey = proof_->hostEphemeralPublicKey;
    // The override lets a test seal with a channel byte other than this connection's own.
    return sealLogin(credentials, hostKey, associatedDataOverride.value_or(associatedData_));
}

std::vector<uint8_t> AuxTestClient::sealLogin(const ViewerLoginCredentials& credentials,
                                              const std::array<uint8_t, 32>& hostKey, uint8_t associatedData) {
    // A new ephemeral key pair is made on every call, and its public half travels in the payload
    // so the Host can derive the same shared secret.
    auto viewerKey = crypto::X25519KeyPair::generate();
    auto secret = viewerKey.sharedSecret(hostKey);
    std::array<uint8_t, 32> ikm{};
    if (secret) ikm = *secret;
    auto salt = ViewerLoginPayload::keyDerivationSalt(viewerKey.publicKey(), hostKey);
    std::string_view info = ViewerLoginPayload::keyDerivationInfo;
    // The 32-byte key comes from HKDF-SHA256, salted with both public keys and bound to the fixed
    // info string.
    auto key = crypto::hkdfSha256(ikm, salt, {reinterpret_cast<const uint8_t*>(info.data()), info.size()}, 32);
    auto nonce = crypto::randomBytes(12);
    // The single channel byte is authenticated as associated data, binding the sealed box to this
    // channel.
    const uint8_t aad[1] = {associatedData};
    ViewerLoginPayload login;
    login.viewerPublicKey = viewerKey.publicKey();
    login.sealedBox = crypto::chachaPolySeal(credentials.encode(), key, nonce, aad);
    return login.encode();
}

bool AuxTestClient::logIn(const std::string& user, const std::string& password, const std::string& viewerName,
                          std::optional<std::array<uint8_t, 20>> captureRequest) {
    PendingLogin login;
    auto random = crypto::randomBytes(32);
    std::copy(random.begin(), random.end(), login.challenge.begin());
    login.credentials = ViewerLoginCredentials{user, password, viewerName, captureRequest};
    login.associatedData = associatedData_;
    // clockHeld is what advanceLogin checks before taking any step.
    login.clockHeld = true;
    // Bounded like the wait below, so that a Host that never answers
    // fails the login rather than stopping its clock for good.
    runtime_->holdClock(5);
    // The login is installed before the challenge is sent, so the handler that receives the proof
    // finds it.
    state_->login = std::move(login);
    HostIdentityChallengePayload challenge;
    challenge.challenge = state_->login->challenge;
    send(AuxPacketType::hostIdentityChallenge, challenge.encode());
    flush();
    runtime_->runUntil([&] { return !state_->login->clockHeld; }, 5);
    // If the wait gave up while the clock was still held, it is released here instead.
    if (state_->login->clockHeld) runtime_->releaseClock();
    if (state_->login->proof) proof_ = state_->login->proof;
    const bool sent = state_->login->sent;
    // Clearing the login makes later handler calls skip every login step.
    state_->login.reset();
    bool loggedIn = false;
    // Claims the hostSessionInfo that advanceLogin left untaken.
    for (size_t i = 0; i < state_->packets.size() && !loggedIn; ++i) {
        if (state_->takenMarks[i] || state_->packets[i].header.type != AuxPacketType::hostSessionInfo) continue;
        state_->takenMarks[i] = true;
        loggedIn = true;
    }
    return sent && loggedIn;
}

void AuxTestClient::close() {
    // Gathered packets reach the connection before it is cancelled.
    flush();
    connection_->cancel();
}
