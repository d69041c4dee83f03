/*
 * Maps the client-properties messages to XML attributes and child elements and back. The base
 * class drives it: readFrom and fromXML clear the object, check the tag and call readMembers, and
 * clear again if that fails. The readers here may therefore fill members directly and return at
 * the first error. Each write and read pair must agree on attribute names and nesting, since a
 * missing part makes the whole message unreadable.
 */
#include "platform/xml/AppMessages.h"

#include <limits>

#include "platform/xml/CNXml.h"

namespace {

// Wrapper elements of the request, used by both its writer and its reader.
constexpr char kClients[] = "clients";
constexpr char kProperties[] = "clientProperties";

// Absent and malformed attributes get the same error, which names the tag and the attribute.
CYjError Missing(char const* tag, char const* attribute) {
    return cnxml::BadMessage(FXCODELOCATION,
                             std::string("<") + tag + "> lacks a valid " + attribute);
}

// Only an absent attribute fails; an empty text is accepted.
CYjError ReadText(CNXmlElement const& e, char const* tag, char const* attribute, std::string& out) {
    if (!e.text(attribute, out)) return Missing(tag, attribute);
    return CYjError::Success();
}

CYjError ReadInt32(CNXmlElement const& e, char const* tag, char const* attribute, int32_t& out) {
    int64_t v = 0;
    // The value is read as 64 bits and checked before it is narrowed. For example 2147483648
    // parses as a number but is one above the 32-bit maximum, so it is refused and out stays as it
    // was.
    if (!e.number(attribute, v) || v < std::numeric_limits<int32_t>::min() ||
        v > std::numeric_limits<int32_t>::max())
        return Missing(tag, attribute);
    out = static_cast<int32_t>(v);
    return CYjError::Success();
}

// The single element of a tag below self; a message with none or several is malformed.
CYjError OnlyChild(CNXmlElement const& self, char const* parentTag, char const* tag,
                   std::vector<CNXmlElement>& out) {
    out = self.children(tag);
    // Callers use out[0] without a test, so success must mean exactly one element.
    if (out.size() != 1)
        return cnxml::BadMessage(FXCODELOCATION, std::string("<") + parentTag + "> needs exactly one <" + tag + ">");
    return CYjError::Success();
}

// Reads every element of the message type below parent into list.
template <class Message>
CYjError ReadList(CNXmlElement const& parent, std::vector<Message>& list) {
    for (CNXmlElement const& e : parent.children(Message::kTag)) {
        Message m;
        CYjError err = m.readFrom(e);
        // Items read so far stay in list; the readFrom of the enclosing message clears them when
        // it sees the error.
        if (err.IsError()) return err;
        list.push_back(std::move(m));
    }
    return CYjError::Success();
}

}  // namespace

namespace ZqEntities {

void GenericEntity::writeMembers(CNXmlElement& self) const {
    self.setNumber("clientId", m_llClientId);
    self.setText("clientName", m_sClientName);
}

CYjError GenericEntity::readMembers(CNXmlElement const& self) {
    // The id uses the full 64-bit range, so it is read directly and not through ReadInt32.
    if (!self.number("clientId", m_llClientId)) return Missing(kTag, "clientId");
    return ReadText(self, kTag, "clientName", m_sClientName);
}

void GenericEntity::clear() {
    m_llClientId = 0;
    m_sClientName.clear();
}

}  // namespace ZqEntities

namespace App {

void RegistryKeyInfo::writeMembers(CNXmlElement& self) const {
    self.setNumber("deleted", m_iDeleted);
    self.setNumber("enabled", m_iEnabled);
    self.setNumber("hidden", m_iHidden);
    self.setText("keyName", m_sKeyName);
    self.setText("relativepath", m_sRelativePath);
    self.setText("type", m_sType);
    self.setText("value", m_sValue);
}

// All seven attributes are required, and the first bad one in this order is the one reported.
CYjError RegistryKeyInfo::readMembers(CNXmlElement const& self) {
    CYjError err;
    if ((err = ReadInt32(self, kTag, "deleted", m_iDeleted)).IsError()) return err;
    if ((err = ReadInt32(self, kTag, "enabled", m_iEnabled)).IsError()) return err;
    if ((err = ReadInt32(self, kTag, "hidden", m_iHidden)).IsError()) return err;
    if ((err = ReadText(self, kTag, "keyName", m_sKeyName)).IsError()) return err;
    if ((err = ReadText(self, kTag, "relativepath", m_sRelativePath)).IsError()) return err;
    if ((err = ReadText(self, kTag, "type", m_sType)).IsError()) return err;
    return ReadText(self, kTag, "value", m_sValue);
}

// Assigning a fresh object also resets the base class part.
void RegistryKeyInfo::clear() { *this = RegistryKeyInfo(); }

void SetClientPropertiesRequest::writeMembers(CNXmlElement& self) const {
    // Both wrappers are written even when their lists are empty, because readMembers demands
    // exactly one of each.
    CNXmlElement clients = self.addChild(kClients);
    for (auto const& c : m_clients) c.writeInto(clients);
    CNXmlElement properties = self.addChild(kProperties);
    for (auto const& k : m_registryKeys) k.writeInto(properties);
}

CYjError SetClientPropertiesRequest::readMembers(CNXmlElement const& self) {
    std::vector<CNXmlElement> part;
    CYjError err = OnlyChild(self, kTag, kClients, part);
    // Each step runs only if the one before succeeded, so part[0] exists here. The second
    // OnlyChild call replaces the contents of part.
    if (!err.IsError()) err = ReadList(part[0], m_clients);
    if (!err.IsError()) err = OnlyChild(self, kTag, kProperties, part);
    if (!err.IsError()) err = ReadList(part[0], m_registryKeys);
    return err;
}

void SetClientPropertiesRequest::clear() {
    m_clients.clear();
    m_registryKeys.clear();
}

void GenericResp::writeMembers(CNXmlElement& self) const {
    self.setNumber("errorCode", m_iErrorCode);
    self.setText("errorMessage", m_sErrorMessage);
}

CYjError GenericResp::readMembers(CNXmlElement const& self) {
    // A nonzero code is still a successful read; the caller has to look at getErrorCode.
    CYjError err = ReadInt32(self, kTag, "errorCode", m_iErrorCode);
    if (err.IsError()) return err;
    return ReadText(self, kTag, "errorMessage", m_sErrorMessage);
}

void GenericResp::clear() {
    m_iErrorCode = 0;
    m_sErrorMessage.clear();
}

}  // namespace App
