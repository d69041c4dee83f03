#pragma once
// Messages exchanged with the central server as XML documents. Each message class names
// its root element and writes and reads its members; the document handling (encoding,
// escaping, parsing) is the XML library's. Parsing never loads a DTD or an external
// entity and refuses documents that declare a document type.
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/YjError.h"

// One element of a document being written or read; defined where messages are built.
class CNXmlElement;

class CNMessageBase {
public:
    // Larger documents are refused unread.
    static constexpr size_t kMaxDocumentBytes = 1u << 20;

    CNMessageBase() = default;
    // A message of the library's numbered kind: its members are properties set one by one.
    CNMessageBase(int family, int type);
    CNMessageBase(CNMessageBase const&) = default;
    CNMessageBase& operator=(CNMessageBase const&) = default;
    virtual ~CNMessageBase();

    // Tag of the message's element.
    virtual char const* getMessageName() const;

    // Properties of a numbered message, kept in the order they were set (setting a property
    // again replaces it in place). 0 on success. The two trailing numbers are the library's
    // type and property checks and travel into the document with the value.
    int setint64(int property, int tag, int64_t value, uint32_t typeCheck, uint32_t propertyCheck);
    int setstring(int property, int tag, std::string const& value, uint32_t typeCheck, uint32_t propertyCheck);
    template <class M>
    int setlistobject(int property, int tag, std::list<M> const& items, uint32_t typeCheck, uint32_t propertyCheck) {
        std::vector<std::shared_ptr<CNMessageBase const>> copies;
        for (M const& m : items) copies.push_back(std::make_shared<M>(m));
        return setlist(property, tag, std::move(copies), typeCheck, propertyCheck);
    }
    // The document of a numbered message; withDeclaration adds the XML declaration. 0 on
    // success; a text XML cannot carry fails the whole message.
    int serialize(std::string& xml, bool withDeclaration) const;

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
    virtual void writeMembers(CNXmlElement& self) const;
    virtual CYjError readMembers(CNXmlElement const& self);
    virtual void clear();

private:
    struct Property;
    int setlist(int property, int tag, std::vector<std::shared_ptr<CNMessageBase const>> items, uint32_t typeCheck,
                uint32_t propertyCheck);

    int m_family = 0;
    int m_type = 0;
    std::vector<std::shared_ptr<Property const>> m_properties;
};

namespace zqcontrol::xml {
// Operation name of the stand-in above for zqcontrol::Faults.
inline constexpr char kOpCNMessageBaseSerialize[] = "CNMessageBase::serialize";
}  // namespace zqcontrol::xml
