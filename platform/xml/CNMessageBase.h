#pragma once
// Messages exchanged with the central server as XML documents. Each message class names
// its root element and writes and reads its members; the document handling (encoding,
// escaping, parsing) is the XML library's. Parsing never loads a DTD or an external
// entity and refuses documents that declare a document type.
#include <cstdint>
#include <string>

#include "platform/base/YjError.h"

// One element of a document being written or read; defined where messages are built.
class CNXmlElement;

class CNMessageBase {
public:
    // Larger documents are refused unread.
    static constexpr size_t kMaxDocumentBytes = 1u << 20;

    CNMessageBase() = default;
    CNMessageBase(CNMessageBase const&) = default;
    CNMessageBase& operator=(CNMessageBase const&) = default;
    virtual ~CNMessageBase();

    // Tag of the message's element.
    virtual char const* getMessageName() const = 0;

    // The message as a document of its own (UTF-8, no declaration).
    CYjError toXML(std::string& xml) const;
    // Replaces the message's members by the document's; the root must be this message.
    // On failure the message is left empty.
    CYjError fromXML(std::string const& xml);
    // Tag of a document's root element, for handlers that dispatch on it.
    static CYjError rootName(std::string const& xml, std::string& name);

    // The message as a child element of parent, and back from such an element.
    void writeInto(CNXmlElement& parent) const;
    CYjError readFrom(CNXmlElement const& element);

protected:
    virtual void writeMembers(CNXmlElement& self) const = 0;
    virtual CYjError readMembers(CNXmlElement const& self) = 0;
    virtual void clear() = 0;
};
