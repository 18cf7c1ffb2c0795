/*
 * Checks how PadConfig resolves a key. Memory text is asked before a Tablet.ini file, which is
 * looked for first in the working directory and then along PATH. A section narrows both sources,
 * with each source's global part behind it. Values may be integer expressions, and a failed lookup
 * returns -1 and leaves the output untouched. Each test runs inside a ConfigSandbox, so the only
 * Tablet.ini files the reader can find are the ones the test writes. Copying, assignment, setValue
 * and equality are checked as well.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ConfigSandbox.h"
#include "device/PadConfig.h"

namespace {

// The sandbox is built before each test body, so every PadConfig made in a test already sees the
// sandboxed working directory and PATH.
class PadConfigTest : public ::testing::Test {
protected:
    ConfigSandbox sandbox;
};

TEST_F(PadConfigTest, MemoryTextComesBeforeTabletIniFoundAlongPath) {
    sandbox.writeOnPath("Tablet.ini",
                        "ScribotTimeout = 300\n"
                        "LcdBrightness = 0x80\n"
                        "Name = pad on path\n");
    // Both sources are present: the memory text here and the file on PATH. "2 * 3" must read back
    // as 6.
    PadConfig config("ScribotTimeout = 500\nEncryptData = 2 * 3\n", nullptr, nullptr);
    ASSERT_TRUE(config.hasMemoryConfig());
    ASSERT_TRUE(config.hasFileConfig());

    struct Case {
        const char* key;
        int rc;
        int value;
    } cases[] = {
        {"ScribotTimeout", 0, 500},  // both have it: memory wins
        {"EncryptData", 0, 6},       // only memory, an expression
        {"LcdBrightness", 0, 128},   // only the file
        {"scribottimeout", 0, 500},  // keys ignore case
        {"Missing", -1, -7},         // nowhere: out unchanged
    };
    for (const Case& c : cases) {
        // The sentinel -7 shows that a failed lookup writes nothing to the output.
        int value = -7;
        EXPECT_EQ(c.rc, config.getValue(c.key, value)) << c.key;
        EXPECT_EQ(c.value, value) << c.key;
    }

    // A string lookup returns the raw text, so a numeric key such as ScribotTimeout comes back as
    // "500".
    std::string text = "unchanged";
    EXPECT_EQ(0, config.getValue("Name", text));
    EXPECT_EQ("pad on path", text);
    EXPECT_EQ(0, config.getValue("ScribotTimeout", text));
    EXPECT_EQ("500", text);
    text = "unchanged";
    EXPECT_EQ(-1, config.getValue("Missing", text));
    EXPECT_EQ("unchanged", text);
}

TEST_F(PadConfigTest, TabletIniInWorkingDirectoryComesBeforeThePathOne) {
    sandbox.writeInWorkDir("Tablet.ini", "Where = 1\n");
    sandbox.writeOnPath("Tablet.ini", "Where = 2\nOnlyOnPath = 3\n");
    // With no memory text, only the file answers, and the working directory copy is the one found.
    PadConfig config(nullptr, nullptr, nullptr);
    int value = 0;
    EXPECT_EQ(0, config.getValue("Where", value));
    EXPECT_EQ(1, value);
    // The file that was found is the only one read.
    EXPECT_EQ(-1, config.getValue("OnlyOnPath", value));
}

TEST_F(PadConfigTest, DefaultObjectReadsNothingUntilAssigned) {
    sandbox.writeOnPath("Tablet.ini", "ScribotTimeout = 300\n");
    // A default object finds nothing even though a Tablet.ini is on PATH, and value keeps its 11.
    PadConfig config;
    int value = 11;
    EXPECT_EQ(-1, config.getValue("ScribotTimeout", value));
    EXPECT_EQ(11, value);

    // What the device does with the initialiser's default object.
    PadConfig copy;
    // After assignment the copy reads 300 from the file, although the object it came from found
    // nothing.
    copy = config;
    EXPECT_EQ(0, copy.getValue("ScribotTimeout", value));
    EXPECT_EQ(300, value);
}

TEST_F(PadConfigTest, NoTextAndNoFileLeaveEveryLookupFailing) {
    // A section is named but there is neither text nor file, so both sources report absent.
    PadConfig config(nullptr, "Pad", nullptr);
    EXPECT_FALSE(config.hasMemoryConfig());
    EXPECT_FALSE(config.hasFileConfig());
    int value = 4;
    std::string text = "x";
    EXPECT_EQ(-1, config.getValue("ScribotTimeout", value));
    EXPECT_EQ(-1, config.getValue("ScribotTimeout", text));
    EXPECT_EQ(4, value);
    EXPECT_EQ("x", text);
}

TEST_F(PadConfigTest, LookupsStayWithinTheSelectedSection) {
    sandbox.writeOnPath("Tablet.ini",
                        "FileGlobal = 1\n"
                        "[Pad]\nFromFile = 5\nK = 99\n"
                        "[Other]\nFromFile = 6\n");
    const char* text =
        "Global = 1\n"
        "[Pad]\nK = 10\n"
        "[Other]\nK = 20\n";
    // With section Pad, K = 10 comes from memory, FromFile = 5 only from the file's [Pad], and the
    // globals of each source stay visible.
    PadConfig config(text, "Pad", nullptr);

    auto get = [&](const char* key) {
        int value = -1;
        return config.getValue(key, value) == 0 ? value : -1000;
    };
    EXPECT_EQ(10, get("K"));
    EXPECT_EQ(1, get("Global"));  // the global part backs every section
    EXPECT_EQ(5, get("FromFile"));
    EXPECT_EQ(1, get("FileGlobal"));

    // Switching the section changes the answers of both sources, with no new object.
    config.setSection("Other");
    EXPECT_EQ(20, get("K"));
    EXPECT_EQ(6, get("FromFile"));

    // A section that neither configuration has drops both on init.
    PadConfig missing(text, "Missing", nullptr);
    EXPECT_FALSE(missing.hasMemoryConfig());
    EXPECT_FALSE(missing.hasFileConfig());
    int value = 0;
    EXPECT_EQ(-1, missing.getValue("Global", value));
}

TEST_F(PadConfigTest, SectionMissingOnlyInMemoryFallsThroughToTheFile) {
    sandbox.writeOnPath("Tablet.ini", "[Pad]\nK = 7\n");
    // The memory text has no [Pad], so it is dropped while the file still answers K = 7.
    PadConfig config("K = 1\n", "Pad", nullptr);
    EXPECT_FALSE(config.hasMemoryConfig());
    int value = 0;
    EXPECT_EQ(0, config.getValue("K", value));
    EXPECT_EQ(7, value);
}

TEST_F(PadConfigTest, InvalidExpressionIsNotAValue) {
    // Division by zero and an unknown name fail as integers, but the same keys still read as text.
    PadConfig config("Zero = 7 / 0\nRef = Unknown + 1\nText = abc\n", nullptr, nullptr);
    for (const char* key : {"Zero", "Ref"}) {
        int value = 42;
        EXPECT_EQ(-1, config.getValue(key, value)) << key;
        EXPECT_EQ(42, value) << key;
    }
    std::string text;
    EXPECT_EQ(0, config.getValue("Zero", text));
    EXPECT_EQ("7 / 0", text);
}

TEST_F(PadConfigTest, SetValueAppendsToTheMemoryText) {
    PadConfig config;
    EXPECT_EQ(0, config.setValue("Key", 5));
    // Appending to empty text gives "Key = 5\n\n". After "A = 1", which has no final newline, one
    // is inserted before the new line.
    EXPECT_EQ("Key = 5\n\n", config.getMemoryText());
    int value = 0;
    EXPECT_EQ(0, config.getValue("Key", value));
    EXPECT_EQ(5, value);

    PadConfig other("A = 1", nullptr, nullptr);
    EXPECT_EQ(0, other.setValue("B", std::string("two words")));
    EXPECT_EQ("A = 1\nB = two words\n", other.getMemoryText());
    std::string text;
    EXPECT_EQ(0, other.getValue("B", text));
    EXPECT_EQ("two words", text);
    EXPECT_EQ(0, other.getValue("A", value));
    EXPECT_EQ(1, value);
}

TEST_F(PadConfigTest, CopiesOwnTheirHandlesAndSelfAssignmentReopens) {
    sandbox.writeOnPath("Tablet.ini", "[Pad]\nFileKey = 3\n");
    // The third argument becomes the list, so getList later holds "entry".
    auto original = std::make_unique<PadConfig>("[Pad]\nMemKey = 2\n", "Pad", "entry");
    PadConfig copy(*original);
    PadConfig assigned;
    assigned = *original;
    original.reset();  // a shared handle would now dangle

    for (PadConfig* config : {&copy, &assigned}) {
        int value = 0;
        EXPECT_EQ(0, config->getValue("MemKey", value));
        EXPECT_EQ(2, value);
        EXPECT_EQ(0, config->getValue("FileKey", value));
        EXPECT_EQ(3, value);
    }

    // Self-assignment must keep the text, section and list, and leave both sources readable.
    PadConfig& self = copy;
    copy = self;
    int value = 0;
    EXPECT_EQ(0, copy.getValue("MemKey", value));
    EXPECT_EQ(0, copy.getValue("FileKey", value));
    EXPECT_EQ("[Pad]\nMemKey = 2\n", copy.getMemoryText());
    EXPECT_EQ("Pad", copy.getSection());
    ASSERT_EQ(1u, copy.getList().size());
    EXPECT_EQ("entry", copy.getList().front());
}

TEST_F(PadConfigTest, EqualityComparesTextSectionAndList) {
    PadConfig a("K = 1\n", "S", "x");
    PadConfig b("K = 1\n", "S", "x");
    EXPECT_TRUE(a == b);

    // setList takes one string or a list, and equality compares the list as well as the text and
    // section.
    b.setList(std::string("y"));
    EXPECT_FALSE(a == b);  // same text and section, different list
    b.setList(std::list<std::string>{"x"});
    EXPECT_TRUE(a == b);

    b.setSection("T");
    EXPECT_FALSE(a == b);
    PadConfig c("K = 2\n", "S", "x");
    EXPECT_TRUE(a != c);
}

}  // namespace
