// AppMessages: the client-properties messages as XML documents: their exact form, the way
// back, and every document a reader must refuse.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/xml/AppMessages.h"
#include "tests/support/ZqTestEnv.h"

namespace {

// The request the media host sends to switch direct-to-cloud writing off for one client.
App::SetClientPropertiesRequest DisableRequest(int64_t clientId, std::string const& clientName) {
    // Fills every member of one client and one key. With (42, "mediahost1") it matches the golden
    // text below; the refusal tests use it with "stale" to have old contents to lose.
    App::SetClientPropertiesRequest req;
    ZqEntities::GenericEntity client;
    client.setClientId(clientId);
    client.setClientName(clientName);
    req.clientList().push_back(client);
    App::RegistryKeyInfo key;
    key.setDeleted(0);
    key.setEnabled(1);
    key.setHidden(0);
    key.setKeyName("DisableSkiplane");
    key.setRelativePath("ArdhiveDB.Client");
    key.setType("BOOLEAN");
    key.setValue("true");
    req.registryKeys().push_back(key);
    return req;
}

// Attributes stand in alphabetical order, and relativepath is all lower case although its setter
// is setRelativePath. The damage cases below edit this text by searching for exact pieces of it,
// so a change here must be carried over to them: a piece no longer found would leave the document
// valid and its case would fail.
constexpr char kGolden[] =
    "<App_SetClientPropertiesRequest><clients><entity clientId=\"42\" clientName=\"mediahost1\"/></clients>"
    "<clientProperties><registryKeys deleted=\"0\" enabled=\"1\" hidden=\"0\" keyName=\"DisableSkiplane\" "
    "relativepath=\"ArdhiveDB.Client\" type=\"BOOLEAN\" value=\"true\"/></clientProperties>"
    "</App_SetClientPropertiesRequest>";

// A refused read must leave both lists empty, neither keeping old entries nor showing those parsed
// before the error.
void ExpectEmpty(App::SetClientPropertiesRequest const& req) {
    EXPECT_TRUE(req.clientList().empty());
    EXPECT_TRUE(req.registryKeys().empty());
}

class AppMessagesTest : public ZqTestEnv {};

TEST_F(AppMessagesTest, RequestIsWrittenByteExactly) {
    std::string xml;
    ASSERT_FALSE(DisableRequest(42, "mediahost1").toXML(xml).IsError());
    EXPECT_EQ(xml, kGolden);
}

TEST_F(AppMessagesTest, RequestReadsBackWithEveryMember) {
    // Markup characters and text beyond ASCII travel as data.
    std::string const name = "m<h>&\"'\xc3\xa9";
    std::string xml;
    // The id is negative and beyond 32 bits, whose lowest value is -2147483648, so a narrowing
    // anywhere on the way out or back would show.
    App::SetClientPropertiesRequest sent = DisableRequest(-9000000000LL, name);
    // registryKeys() gives access to the message's own list, so this edit is part of what toXML
    // writes. The value holds markup characters and must be escaped.
    sent.registryKeys()[0].setValue("a&b<c>");
    ASSERT_FALSE(sent.toXML(xml).IsError());

    App::SetClientPropertiesRequest got;
    ASSERT_FALSE(got.fromXML(xml).IsError()) << xml;
    ASSERT_EQ(got.clientList().size(), 1u);
    EXPECT_EQ(got.clientList()[0].getClientId(), -9000000000LL);
    EXPECT_EQ(got.clientList()[0].getClientName(), name);
    ASSERT_EQ(got.registryKeys().size(), 1u);
    App::RegistryKeyInfo const& k = got.registryKeys()[0];
    EXPECT_EQ(k.getDeleted(), 0);
    EXPECT_EQ(k.getEnabled(), 1);
    EXPECT_EQ(k.getHidden(), 0);
    EXPECT_EQ(k.getKeyName(), "DisableSkiplane");
    EXPECT_EQ(k.getRelativePath(), "ArdhiveDB.Client");
    EXPECT_EQ(k.getType(), "BOOLEAN");
    EXPECT_EQ(k.getValue(), "a&b<c>");

    // A second read replaces what the first left.
    ASSERT_FALSE(got.fromXML(kGolden).IsError());
    // One client, not two: reading must clear the lists before filling them.
    ASSERT_EQ(got.clientList().size(), 1u);
    EXPECT_EQ(got.clientList()[0].getClientId(), 42);

    // The reply carries its two members as attributes of a single element; the negative code shows
    // that the sign survives.
    App::GenericResp resp;
    resp.setErrorCode(-5);
    resp.setErrorMessage("no such client");
    ASSERT_FALSE(resp.toXML(xml).IsError());
    EXPECT_EQ(xml, "<App_GenericResp errorCode=\"-5\" errorMessage=\"no such client\"/>");
    App::GenericResp back;
    ASSERT_FALSE(back.fromXML(xml).IsError());
    EXPECT_EQ(back.getErrorCode(), -5);
    EXPECT_EQ(back.getErrorMessage(), "no such client");
}

TEST_F(AppMessagesTest, TextThatIsNotUtf8CannotBeWritten) {
    std::string xml = "unchanged";
    // The byte 0xFF never occurs in UTF-8, so the writer must report an error for this name.
    EXPECT_TRUE(DisableRequest(1, "bad\xff").toXML(xml).IsError());
}

TEST_F(AppMessagesTest, EveryTruncationOfARequestIsRefused) {
    std::string const golden = kGolden;
    // n stops one short of the full length, because the whole text is valid. The last round lacks
    // just the final '>' and must still be refused.
    for (size_t n = 0; n < golden.size(); ++n) {
        SCOPED_TRACE(n);
        App::SetClientPropertiesRequest req = DisableRequest(1, "stale");
        EXPECT_TRUE(req.fromXML(golden.substr(0, n)).IsError());
        ExpectEmpty(req);
    }
}

TEST_F(AppMessagesTest, DamagedOrForeignDocumentsAreRefused) {
    // The file really exists, so a parser that followed the external references below would have
    // text to load, and that text could then turn up in an error message.
    std::string const secret = PathIn("secret.txt");
    std::ofstream(secret) << "s3cr3t";
    // The internal subset is left open here; each case adds its entity declarations and closes it
    // with "]>".
    std::string const entityHeader = "<!DOCTYPE App_SetClientPropertiesRequest [";
    // The 10 is the length of "mediahost1". The new text goes in unescaped, so "&n;" stays an
    // entity reference and a raw byte stays raw.
    auto withName = [](std::string const& name) {
        std::string xml = kGolden;
        xml.replace(xml.find("mediahost1"), 10, name);
        return xml;
    };
    // The golden request with every occurrence of a text replaced.
    auto replaced = [](std::string const& from, std::string const& to) {
        std::string xml = kGolden;
        // The search resumes behind the inserted text, so a replacement is not scanned again.
        // Replacing every occurrence matters for "clientProperties>": the start and the end tag
        // both become "other>", and the document stays well formed but lacks the part.
        for (size_t at = xml.find(from); at != std::string::npos; at = xml.find(from, at + to.size()))
            xml.replace(at, from.size(), to);
        return xml;
    };
    struct Case {
        char const* name;
        std::string xml;
    };
    // Entity a is ten characters long and each of the nine entities b to j refers ten times to the
    // one before it. So b stands for 100 characters and j for 10 to the power of 10, from a
    // document of well under a kilobyte of declarations.
    std::string laughs = entityHeader + "<!ENTITY a \"aaaaaaaaaa\">";
    for (char c = 'b'; c <= 'j'; ++c) {
        std::string const prev(1, static_cast<char>(c - 1));
        laughs += std::string("<!ENTITY ") + c + " \"";
        for (int i = 0; i < 10; ++i) laughs += "&" + prev + ";";
        laughs += "\">";
    }
    laughs += "]>" + withName("&j;");
    // Each numeric row just misses its type: 4294967296 is 2 to the power of 32, and the
    // twenty-digit id exceeds the 64-bit maximum of 9223372036854775807. In the last row the name
    // alone has the maximum document size, so the markup around it takes the document over the
    // limit.
    Case const cases[] = {
        {"empty", ""},
        {"not XML", "hello"},
        {"another message", "<App_GenericResp errorCode=\"0\" errorMessage=\"\"/>"},
        {"client id not a number", replaced("clientId=\"42\"", "clientId=\"4x2\"")},
        {"client id beyond 64 bits", replaced("clientId=\"42\"", "clientId=\"99999999999999999999\"")},
        {"client id missing", replaced("clientId=\"42\" ", "")},
        {"flag beyond 32 bits", replaced("enabled=\"1\"", "enabled=\"4294967296\"")},
        {"flag empty", replaced("hidden=\"0\"", "hidden=\"\"")},
        {"key name missing", replaced("keyName=\"DisableSkiplane\" ", "")},
        {"two client lists", replaced("<clientProperties>", "<clients/><clientProperties>")},
        {"no properties part", replaced("clientProperties>", "other>")},
        {"bytes that are not UTF-8", withName("bad\xff")},
        {"unclosed element", replaced("</clients>", "")},
        {"internal entity", entityHeader + "<!ENTITY n \"mediahost2\">]>" + withName("&n;")},
        {"external entity", entityHeader + "<!ENTITY n SYSTEM \"file://" + secret + "\">]>" + withName("&n;")},
        {"external DTD", "<!DOCTYPE App_SetClientPropertiesRequest SYSTEM \"file://" + secret + "\">" + kGolden},
        {"entity expansion", laughs},
        {"too large", withName(std::string(CNMessageBase::kMaxDocumentBytes, 'x'))},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        App::SetClientPropertiesRequest req = DisableRequest(1, "stale");
        CYjError err = req.fromXML(c.xml);
        ASSERT_TRUE(err.IsError());
        // Checked for every case, so that an error text never quotes the contents of the external
        // file.
        EXPECT_EQ(err.AsString().find("s3cr3t"), std::string::npos) << err.AsString();
        ExpectEmpty(req);
    }
}

}  // namespace
