/*
 * Declares the request that sets registry keys on clients, the two kinds of item it carries, and
 * the general answer. A sender fills an object through its setters or list references and calls
 * toXML of the base class; a receiver calls fromXML and then uses the getters. The protected
 * overrides are the hooks the base class calls on the way. The request holds its items by value,
 * so copying it copies both lists.
 */
#pragma once
// Messages of the client-properties service of the central server and the entities they
// name. Texts are UTF-8.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/xml/CNMessageBase.h"

namespace ZqEntities {

// A client of the central server by id and name.
class GenericEntity : public CNMessageBase {
public:
    // Held as a static constant as well as returned by getMessageName, so that list reading can
    // search for the elements before an object exists. Both must give the same tag, or readFrom
    // would refuse the elements found.
    static constexpr char kTag[] = "entity";
    char const* getMessageName() const override { return kTag; }

    void setClientId(int64_t id) { m_llClientId = id; }
    void setClientName(std::string name) { m_sClientName = std::move(name); }
    int64_t getClientId() const { return m_llClientId; }
    std::string const& getClientName() const { return m_sClientName; }

protected:
    void writeMembers(CNXmlElement& self) const override;
    CYjError readMembers(CNXmlElement const& self) override;
    // Called by the base class before reading and again after a failed read, so it has to reset
    // whatever readMembers fills.
    void clear() override;

private:
    int64_t m_llClientId = 0;
    std::string m_sClientName;
};

}  // namespace ZqEntities

namespace App {

// One registry value of a client's additional settings.
class RegistryKeyInfo : public CNMessageBase {
public:
    // This tag stands on each single key: two keys give two sibling elements of this name.
    static constexpr char kTag[] = "registryKeys";
    char const* getMessageName() const override { return kTag; }

    // The three flags are plain 32-bit numbers, stored and sent as given; no setter limits them to
    // 0 and 1.
    void setDeleted(int32_t v) { m_iDeleted = v; }
    void setEnabled(int32_t v) { m_iEnabled = v; }
    void setHidden(int32_t v) { m_iHidden = v; }
    void setKeyName(std::string v) { m_sKeyName = std::move(v); }
    void setRelativePath(std::string v) { m_sRelativePath = std::move(v); }
    void setType(std::string v) { m_sType = std::move(v); }
    void setValue(std::string v) { m_sValue = std::move(v); }

    int32_t getDeleted() const { return m_iDeleted; }
    int32_t getEnabled() const { return m_iEnabled; }
    int32_t getHidden() const { return m_iHidden; }
    std::string const& getKeyName() const { return m_sKeyName; }
    std::string const& getRelativePath() const { return m_sRelativePath; }
    std::string const& getType() const { return m_sType; }
    std::string const& getValue() const { return m_sValue; }

protected:
    void writeMembers(CNXmlElement& self) const override;
    CYjError readMembers(CNXmlElement const& self) override;
    void clear() override;

private:
    int32_t m_iDeleted = 0;
    int32_t m_iEnabled = 0;
    int32_t m_iHidden = 0;
    std::string m_sKeyName;
    std::string m_sRelativePath;
    std::string m_sType;
    std::string m_sValue;
};

// Sets additional settings (registry keys) of clients.
class SetClientPropertiesRequest : public CNMessageBase {
public:
    static constexpr char kTag[] = "App_SetClientPropertiesRequest";
    char const* getMessageName() const override { return kTag; }

    // Gives direct access to the list, so callers add or remove clients in place; the reference is
    // valid only while the request lives.
    std::vector<ZqEntities::GenericEntity>& clientList() { return m_clients; }
    std::vector<ZqEntities::GenericEntity> const& clientList() const { return m_clients; }
    // The properties part: registry keys to set on every client of the list.
    std::vector<RegistryKeyInfo>& registryKeys() { return m_registryKeys; }
    std::vector<RegistryKeyInfo> const& registryKeys() const { return m_registryKeys; }

protected:
    void writeMembers(CNXmlElement& self) const override;
    CYjError readMembers(CNXmlElement const& self) override;
    void clear() override;

private:
    std::vector<ZqEntities::GenericEntity> m_clients;
    // Not tied to m_clients by position: the two lists may differ in length.
    std::vector<RegistryKeyInfo> m_registryKeys;
};

// The central server's answer to a request: 0, or an error number with its text.
class GenericResp : public CNMessageBase {
public:
    // Compare with the result of rootName to recognise this answer before parsing it into an
    // object.
    static constexpr char kTag[] = "App_GenericResp";
    char const* getMessageName() const override { return kTag; }

    void setErrorCode(int32_t code) { m_iErrorCode = code; }
    void setErrorMessage(std::string text) { m_sErrorMessage = std::move(text); }
    int32_t getErrorCode() const { return m_iErrorCode; }
    std::string const& getErrorMessage() const { return m_sErrorMessage; }

protected:
    void writeMembers(CNXmlElement& self) const override;
    CYjError readMembers(CNXmlElement const& self) override;
    void clear() override;

private:
    // Starts at 0, so an answer that is never filled in reads as success.
    int32_t m_iErrorCode = 0;
    std::string m_sErrorMessage;
};

}  // namespace App
