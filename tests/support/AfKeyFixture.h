#pragma once
// An archive file's key as the archive-manager stand-in serves it: the key-wrap secret and
// the network password configured, the key encrypted under the password and wrapped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/config/ZQPlatformInfo.h"
#include "platform/crypto/Zqc.h"
#include "platform/log/EvDebug.h"
#include "platform/server/ArchiveManagerDS.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ZqTestEnv.h"

namespace afkeys {

constexpr char kSecret[] = "101112131415161718191A1B1C1D1E1F";
constexpr char kNetPassword[] = "n3tw0rk-Pa55";

inline void ConfigureSecrets() {
    ASSERT_NE(ZQPlatformInfo().setString(Zqc::kKeyWrapSecretSection, Zqc::kKeyWrapSecretName, kSecret), 0);
    ASSERT_FALSE(centraladmin::SetNetworkPassword(kNetPassword).IsError());
}

// A 32-byte key made from a seed; its hexadecimal text is what no log may show.
inline ZqcBucket Key(unsigned seed, uint32_t size = 32) {
    ZqcBucket key(nullptr, size);
    for (uint32_t i = 0; i < size; ++i) key.getData()[i] = static_cast<unsigned char>(seed * 37 + i * 11 + 1);
    return key;
}

// The key text the archive manager holds for the key.
inline std::string KeyText(ZqcBucket const& key) {
    return Zqc::bin2hex(Zqc::wrapKey(Zqc::netEncrypt(key, kNetPassword)));
}

inline void ServeKey(uint32_t amId, uint32_t copyId, uint64_t afId, ZqcBucket const& key,
                     Zqc::CIPHER type = Zqc::CIPHER_AES_256) {
    ASSERT_FALSE(centraladmin::AddAfileKey(amId, copyId, afId, type, KeyText(key)).IsError());
}

// Texts no log line may contain: the password, the key (either case) and its key texts.
inline std::vector<std::string> Secrets(ZqcBucket const& key) {
    std::string hex = Zqc::bin2hex(key);
    std::string lower = hex;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return {kNetPassword, hex, lower, KeyText(key), Zqc::bin2hex(Zqc::netEncrypt(key, kNetPassword)),
            std::string(reinterpret_cast<char const*>(key.getData()), key.getSize())};
}

// Every logged text: recent debug lines and the log files in the given folders.
inline std::string AllLogs(std::vector<std::string> const& files) {
    std::string all = ZqTestEnv::RecentLog();
    for (auto const& f : files) all += zqtest::FileText(f);
    return all;
}

}  // namespace afkeys
