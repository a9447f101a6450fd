#include "Platform/XAttr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "tests/support/TestSupport.h"

namespace burlix {
namespace x_attr_tests {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

class XAttrTest : public testing::Test {
protected:
    void SetUp() override {
        test::requireUserXattrs(dir.path());
        writeFile(file, "content");
        fd = UniqueFd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
    }

    TempDir dir;
    fs::path file = dir / "file";
    UniqueFd fd;
};

std::string rawUserValue(const fs::path& path, const std::string& storedName) {
    std::string buffer(1 << 16, '\0');
    ssize_t size = ::lgetxattr(path.c_str(), storedName.c_str(), buffer.data(), buffer.size());
    return size < 0 ? "<missing>" : buffer.substr(0, static_cast<size_t>(size));
}

TEST_F(XAttrTest, ValuesRoundTripUnderTheUserPrefixThroughPathAndDescriptor) {
    const std::string binary("a\0b\xff", 4);
    const std::string large(3'000, 'L');  // fits the smallest common limit (one ext4 block)
    struct Case {
        const char* name;
        std::string value;
    };
    for (const Case& c : {Case{"com.apple.metadata:_kMDItemUserTags", binary}, Case{"empty", ""}, Case{"large", large}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(XAttr::set(file, c.name, c.value).has_value());
        EXPECT_EQ(rawUserValue(file, std::string("user.") + c.name), c.value);
        EXPECT_EQ(XAttr::get(file, c.name).value_or("<error>"), c.value);
        EXPECT_EQ(XAttr::get(fd.get(), c.name).value_or("<error>"), c.value);
        ASSERT_TRUE(XAttr::set(fd.get(), c.name, "changed").has_value());
        EXPECT_EQ(XAttr::get(file, c.name).value_or("<error>"), "changed");
    }
}

TEST_F(XAttrTest, ListingShowsOnlyUserNamesWithoutThePrefix) {
    ASSERT_TRUE(XAttr::set(file, "one", "1").has_value());
    ASSERT_TRUE(XAttr::set(fd.get(), "two.dotted", "2").has_value());
    // Another namespace is hidden from the listing (only a privileged process can write one).
    bool hasTrusted = ::setxattr(file.c_str(), "trusted.burlix.hidden", "x", 1, 0) == 0;

    for (auto names : {XAttr::list(file), XAttr::list(fd.get())}) {
        ASSERT_TRUE(names.has_value());
        std::sort(names->begin(), names->end());
        EXPECT_EQ(*names, (std::vector<std::string>{"one", "two.dotted"})) << "trusted attribute set: " << hasTrusted;
    }
    ASSERT_TRUE(XAttr::remove(file, "one").has_value());
    ASSERT_TRUE(XAttr::remove(fd.get(), "two.dotted").has_value());
    EXPECT_EQ(XAttr::list(file).value_or(std::vector<std::string>{"<error>"}), std::vector<std::string>{});
}

TEST_F(XAttrTest, MissingAttributesAndSetModes) {
    for (auto result : {XAttr::get(file, "absent"), XAttr::get(fd.get(), "absent")}) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, ENODATA);
    }
    for (auto result : {XAttr::remove(file, "absent"), XAttr::remove(fd.get(), "absent"),
                        XAttr::set(file, "absent", "v", XAttr::SetMode::replace)}) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, ENODATA);
    }
    ASSERT_TRUE(XAttr::set(file, "once", "first", XAttr::SetMode::create).has_value());
    auto again = XAttr::set(fd.get(), "once", "second", XAttr::SetMode::create);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, EEXIST);
    EXPECT_EQ(XAttr::get(file, "once").value_or(""), "first");
    ASSERT_TRUE(XAttr::set(file, "once", "third", XAttr::SetMode::replace).has_value());
    EXPECT_EQ(XAttr::get(file, "once").value_or(""), "third");

    auto missingFile = XAttr::get(dir / "nothing", "once");
    ASSERT_FALSE(missingFile.has_value());
    EXPECT_EQ(missingFile.error().code, ENOENT);
}

TEST_F(XAttrTest, PathFormsActOnTheLinkNotItsTarget) {
    ASSERT_TRUE(XAttr::set(file, "tag", "target's").has_value());
    const fs::path link = dir / "link";
    fs::create_symlink(file, link);

    auto read = XAttr::get(link, "tag");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code, ENODATA);
    EXPECT_EQ(XAttr::list(link).value_or(std::vector<std::string>{"<error>"}), std::vector<std::string>{});
    // Linux keeps user attributes off symbolic links; the target must stay untouched.
    EXPECT_FALSE(XAttr::set(link, "tag", "through the link").has_value());
    EXPECT_FALSE(XAttr::remove(link, "tag").has_value());
    EXPECT_EQ(XAttr::get(file, "tag").value_or(""), "target's");
}

}  // namespace
}  // namespace x_attr_tests
}  // namespace burlix
