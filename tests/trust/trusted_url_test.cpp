#include "platform/installer_error.h"
#include "trust/trusted_url.h"

#include <gtest/gtest.h>

namespace installer::trust {
namespace {

using namespace std::string_literals;

bool trusted(std::string_view url, std::vector<std::string> hosts) {
    release::Settings settings;
    settings.downloadHosts = std::move(hosts);
    try {
        EXPECT_EQ(trustedURL(url, settings).text, url);
        return true;
    } catch (const InstallerError& error) {
        EXPECT_STREQ(error.what(), "下载地址不受信任");
        return false;
    }
}

TEST(TrustedURL, HttpsOnAListedHostWithAnyPathAndNothingElse) {
    const struct {
        const char* url;
        bool trusted;
    } cases[] = {
        {"https://cdn.tavelo.example/a/b/AI.dmg", true},
        {"https://cdn.tavelo.example", true},
        {"https://cdn.tavelo.example:443/x.dmg", true},
        {"https://cdn.tavelo.example/%E6%BE%84.dmg", true},
        {"https://cdn.tavelo.example/a;b=c/@x:y", true},
        {"https://cdn.tavelo.example:8443/x.dmg", false},
        {"https://cdn.tavelo.example:44300/x.dmg", false},
        {"http://cdn.tavelo.example/x.dmg", false},
        {"HTTPS://cdn.tavelo.example/x.dmg", false},
        {"https://cdn.tavelo.example/x.dmg?", false},
        {"https://cdn.tavelo.example/x.dmg?a=1", false},
        {"https://cdn.tavelo.example/x.dmg#", false},
        {"https://user@cdn.tavelo.example/x.dmg", false},
        {"https://user:secret@cdn.tavelo.example/x.dmg", false},
        {"https://evil.cdn.tavelo.example/x.dmg", false},
        {"https://cdn.tavelo.example.evil/x.dmg", false},
        {"https://CDN.tavelo.example/x.dmg", false},
        {"https://%63dn.tavelo.example/x.dmg", false},
        {"https://cdn.tavelo.example/a b.dmg", false},
        {"https://cdn.tavelo.example/\xE6\xBE\x84.dmg", false},
        {"//cdn.tavelo.example/x.dmg", false},
        {"https://[::1]/x.dmg", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trusted(c.url, {"cdn.tavelo.example"}), c.trusted) << c.url;
    EXPECT_FALSE(trusted("https://cdn.tavelo.example/\0x"s, {"cdn.tavelo.example"}));
    EXPECT_FALSE(trusted("https://cdn.tavelo.example/x.dmg", {}));
}

TEST(UrlSplitter, KeepsEmptyQueryAndFragmentApartFromAbsentOnes) {
    EXPECT_FALSE(parseUrl("https://h/p")->query);
    EXPECT_FALSE(parseUrl("https://h/p")->fragment);
    const auto full = parseUrl("https://u:pw@[fe80::1]:8443/a/b?q=1/2?#f?/");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->user, "u");
    EXPECT_EQ(full->password, "pw");
    EXPECT_EQ(full->host, "fe80::1");
    EXPECT_EQ(full->port, "8443");
    EXPECT_EQ(full->path, "/a/b");
    EXPECT_EQ(full->query, "q=1/2?");
    EXPECT_EQ(full->fragment, "f?/");
    EXPECT_EQ(parseUrl("https://h/p?#")->query, "");
    for (const char* text : {"https://h:80x/", "1https://h/", "https://[fe80::1/", "https://h/%4"})
        EXPECT_FALSE(parseUrl(text)) << text;
}

} // namespace
} // namespace installer::trust
