// The key query's response as the archive manager's message handler receives it: the
// response block and its key records, whose first record's key text is unwrapped and
// decrypted with the network password. Input: a selector byte, then the received message
// (the archive-manager stand-in hands it back as it stands). selector & 1 asks through a
// fresh cache for a cipher, else the query alone. The run starts from real responses.
#include <algorithm>
#include <cstdio>
#include <string>

#include "DataMover2/AfKeys.h"
#include "fuzz/FuzzSupport.h"
#include "platform/config/ZQPlatformInfo.h"
#include "platform/control/ZqControl.h"
#include "platform/crypto/Zqc.h"
#include "platform/log/EvDebug.h"
#include "platform/server/ArMgrMsgHandler.h"
#include "platform/server/ArchiveManagerDS.h"
#include "platform/server/ArchiveManagerMsgs.h"

namespace {

constexpr char kWrapSecret[] = "101112131415161718191A1B1C1D1E1F";
constexpr char kNetPassword[] = "n3tw0rk-Pa55";
constexpr uint32_t kJob = 4711;
constexpr uint32_t kAm = 2;
constexpr uint32_t kCopy = 1;
constexpr uint64_t kAf = 21;

CAfKeys* g_cache = nullptr;

[[noreturn]] void Fail(char const* what) {
    std::fprintf(stderr, "fuzz set-up failed: %s\n", what);
    std::abort();
}

void Seed(std::string const& name, std::string const& message) {
    char const* dir = std::getenv("ZQ_FUZZ_SEEDS");
    if (!dir || !*dir) return;
    std::filesystem::create_directories(dir);
    for (char selector : {0, 1}) {
        std::string const bytes = selector + message;
        zqfuzz::WriteWhole(std::string(dir) + "/seed-" + name + "-" + std::to_string(selector),
                           reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size());
    }
}

// The stand-in's own answer to a query, as the bytes of the received message.
std::string Answer(uint64_t afId) {
    ArMgrMsgHandler handler;
    uint64_t ids[1] = {afId};
    ZQA_GetAfileEncKey70Req_t q;
    q.ullJobId = kJob;
    q.ullAmId = kAm;
    q.ullCopyId = kCopy;
    q.uNumAfileIds = 1;
    q.pAfileIds = ids;
    q.pszClientName = "mediahost1";
    ZQA_GetAfileEncKey70Resp_t r;
    if (handler.HandleArchiveManagerCommunications(kMsgGetAfileEncKey70Req, sizeof q, &q, kMsgGetAfileEncKey70Resp,
                                                   sizeof r, &r) != 0)
        Fail("key query");
    std::string const bytes = ArMgrMsgHandler::RawResponse(r);
    handler.FreeMessageReceivedFromArchiveManager(kMsgGetAfileEncKey70Resp);
    return bytes;
}

std::string KeyText(unsigned seed, uint32_t size) {
    ZqcBucket key(nullptr, size);
    for (uint32_t i = 0; i < size; ++i) key.getData()[i] = static_cast<unsigned char>(seed * 37 + i * 11 + 1);
    return Zqc::bin2hex(Zqc::wrapKey(Zqc::netEncrypt(key, kNetPassword)));
}

void PrepareOnce() {
    zqfuzz::PrivateHome();
    if (ZQPlatformInfo().setString(Zqc::kKeyWrapSecretSection, Zqc::kKeyWrapSecretName, kWrapSecret) == 0 ||
        centraladmin::SetNetworkPassword(kNetPassword).IsError())
        Fail("secrets");
    if (centraladmin::AddAfileKey(kAm, kCopy, kAf, Zqc::CIPHER_AES_256, KeyText(1, 32)).IsError() ||
        centraladmin::AddAfileKey(kAm, kCopy, kAf + 1, Zqc::CIPHER_AES_128, KeyText(2, 16)).IsError() ||
        centraladmin::AddAfileKey(kAm, kCopy, kAf + 1, Zqc::CIPHER_AES_256, KeyText(3, 32)).IsError())
        Fail("key table");
    Seed("one-key", Answer(kAf));
    Seed("two-keys", Answer(kAf + 1));
    Seed("no-key", Answer(kAf + 2));
    g_cache = new CAfKeys(nullptr);
}

// No log line may show the key the query handed out.
void CheckNotLogged(ZqcBucket const& key) {
    if (key.getSize() < 16) return;
    std::string const hex = Zqc::bin2hex(key);
    std::string lower = hex;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (std::string const& line : EvDebug::RecentLines())
        if (line.find(hex) != std::string::npos || line.find(lower) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PrepareOnce();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    zqfuzz::InputScope const scope;
    if (size < 1) return 0;
    std::string message = "raw ";
    message.append(reinterpret_cast<char const*>(data) + 1, size - 1);
    zqcontrol::Script::Clear();
    zqcontrol::Script::Push(zqcontrol::server::kOpArMgrMsgHandlerHandle, message);
    if (data[0] & 1) {
        CAfKeys cache(nullptr);
        ZqcBlockCipher* cipher = nullptr;
        if (cache.GetCipher(kJob, kAm, kCopy, kAf, &cipher) == 0) {
            CheckNotLogged(cipher->key());
            cache.ReleaseCipher(cipher);
        }
    } else {
        Zqc::CIPHER type{};
        ZqcBucket key;
        if (g_cache->FetchKeys(kJob, kAm, kCopy, kAf, &type, &key)) CheckNotLogged(key);
    }
    if (ArMgrMsgHandler::UnfreedMessages() != 0) std::abort();
    return 0;
}
