/*
 * Answers questions about applications, their clients and per-type settings from the central
 * database. Before any database work each method asks PlannedFailure whether a failure has been
 * arranged for its operation. ApplicationId reads its row once in Init and answers from memory
 * afterwards, so Init must succeed before getAppType. ZQClient::getClientId and the ZQGlobalParam
 * getters query anew on each call. Results go into the caller's variable only on success.
 */
#include "platform/server/ApplicationManager.h"

#include "platform/control/ZqControl.h"
#include "platform/control/ZqFaultError.h"
#include "platform/server/ArchiveManagerDS.h"
#include "platform/server/CentralServerDb.h"

namespace {


CYjError AppTypeText(char const* op, char const* column, int appType, std::string& text) {
    CYjError err;
    if (zqcontrol::PlannedFailure(op, "apptype=" + std::to_string(appType), err)) return err;
    centraldb::Connection db;
    std::vector<centraldb::Row> rows;
    // A column name cannot be a bound parameter, so it is pasted into the SQL and must be a fixed
    // name from the code, never outside input. The type itself is bound.
    std::string const sql = std::string("SELECT ") + column + " FROM app_type_param WHERE app_type = ?1";
    err = db.Query(sql.c_str(), {int64_t{appType}}, rows);
    if (err.IsError()) return err;
    // A missing row and a NULL column give the same error; the row test must come first, as the
    // second test reads the row.
    if (rows.empty() || std::holds_alternative<std::nullptr_t>(rows[0][0]))
        return FXErrorUtil::Make(FXCODELOCATION, FXErrorUtil::kFamilyMM, ArchiveManagerDS::kErrNotConfigured,
                                 std::string(column) + " not set for application type " + std::to_string(appType));
    text = centraldb::AsText(rows[0][0]);
    return CYjError::Success();
}

}  // namespace

// Returns the name held in the object without looking it up, so success does not mean that the
// client exists; getClientId does check.
CYjError ZQClient::getClientName(std::string& name) const {
    CYjError err;
    if (zqcontrol::PlannedFailure(zqcontrol::server::kOpZQClientGetClientName, m_sName, err)) return err;
    name = m_sName;
    return CYjError::Success();
}

CYjError ZQClient::getClientId(int64_t& id) const {
    CYjError err;
    if (zqcontrol::PlannedFailure(zqcontrol::server::kOpZQClientGetClientId, m_sName, err)) return err;
    centraldb::Connection db;
    std::vector<centraldb::Row> rows;
    err = db.Query("SELECT client_id FROM client WHERE name = ?1", {m_sName}, rows);
    if (err.IsError()) return err;
    if (rows.empty())
        return FXErrorUtil::Make(FXCODELOCATION, FXErrorUtil::kFamilyMM, ArchiveManagerDS::kErrNotConfigured,
                                 "no client [" + m_sName + "]");
    id = centraldb::AsInt(rows[0][0]);
    return CYjError::Success();
}

// Members change only after the row has been found, so a failed repeat keeps the earlier values.
CYjError ApplicationId::Init() {
    CYjError err;
    if (zqcontrol::PlannedFailure(zqcontrol::server::kOpApplicationIdInit, "app=" + std::to_string(m_llAppId), err)) return err;
    centraldb::Connection db;
    std::vector<centraldb::Row> rows;
    err = db.Query("SELECT app_type, client FROM app WHERE app_id = ?1", {m_llAppId}, rows);
    if (err.IsError()) return err;
    if (rows.empty())
        return FXErrorUtil::Make(FXCODELOCATION, FXErrorUtil::kFamilyMM, ArchiveManagerDS::kErrNotConfigured,
                                 "no application " + std::to_string(m_llAppId));
    m_llAppType = centraldb::AsInt(rows[0][0]);
    std::string client = centraldb::AsText(rows[0][1]);
    // An application with an empty client name is valid: Init succeeds and getClient answers null.
    // A repeated Init destroys the previous ZQClient.
    m_pClient = client.empty() ? nullptr : std::make_unique<ZQClient>(std::move(client));
    m_bLoaded = true;
    return CYjError::Success();
}

CYjError ApplicationId::getAppType(int64_t& appType) const {
    CYjError err;
    if (zqcontrol::PlannedFailure(zqcontrol::server::kOpApplicationIdGetAppType, "app=" + std::to_string(m_llAppId), err)) return err;
    if (!m_bLoaded)
        return FXErrorUtil::Make(FXCODELOCATION, FXErrorUtil::kFamilyMM, ArchiveManagerDS::kErrNotConfigured,
                                 "application not initialised");
    appType = m_llAppType;
    return CYjError::Success();
}

// Null can mean no client, no successful Init or a planned failure, whose error is dropped here.
// The object keeps ownership; the pointer is good until the next Init or its destruction.
ZQClient* ApplicationId::getClient() {
    CYjError err;
    if (zqcontrol::PlannedFailure(zqcontrol::server::kOpApplicationIdGetClient, "app=" + std::to_string(m_llAppId), err)) return nullptr;
    return m_pClient.get();
}

CYjError ZQGlobalParam::getChunkSizeMB(int appType, std::string& text) const {
    // The first string is the name under which a failure can be planned. The value is handed on as
    // text, so the caller must parse it.
    return AppTypeText("ZQGlobalParam::getChunkSizeMB", "chunk_size_mb", appType, text);
}

CYjError ZQGlobalParam::getUpdateIntervalSec(int appType, std::string& text) const {
    return AppTypeText("ZQGlobalParam::getUpdateIntervalSec", "update_interval_sec", appType, text);
}
