#pragma once
// Application-manager client: what the central server knows of an application (subclient)
// and of an application type. Records live in the central-server database; every call is
// recorded under its name and fails when a fault is planned for it.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/YjError.h"

class ZQClient {
public:
    explicit ZQClient(std::string name) : m_sName(std::move(name)) {}
    CYjError getClientName(std::string& name) const;
    // The central server's id of the client; an unknown client fails.
    CYjError getClientId(int64_t& id) const;

private:
    std::string m_sName;
};

class ApplicationId {
public:
    explicit ApplicationId(int64_t appId) : m_llAppId(appId) {}

    // Loads the application's record; an unknown application fails.
    CYjError Init();
    int64_t getApplicationId() const { return m_llAppId; }
    CYjError getAppType(int64_t& appType) const;
    // The application's client; null before a successful Init or when it has none.
    ZQClient* getClient();

private:
    int64_t m_llAppId;
    bool m_bLoaded = false;
    int64_t m_llAppType = 0;
    std::unique_ptr<ZQClient> m_pClient;
};

// Per-application-type parameters, answered as the texts the table holds.
class ZQGlobalParam {
public:
    CYjError getChunkSizeMB(int appType, std::string& text) const;
    CYjError getUpdateIntervalSec(int appType, std::string& text) const;
};

namespace zqcontrol::server {
// Operation names of the stand-in above for zqcontrol::Faults, Recorder and Script.
inline constexpr char kOpApplicationIdGetAppType[] = "ApplicationId::getAppType";
inline constexpr char kOpApplicationIdGetClient[] = "ApplicationId::getClient";
inline constexpr char kOpApplicationIdInit[] = "ApplicationId::Init";
inline constexpr char kOpZQClientGetClientName[] = "ZQClient::getClientName";
inline constexpr char kOpZQClientGetClientId[] = "ZQClient::getClientId";
}  // namespace zqcontrol::server
