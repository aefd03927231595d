#include "platform/installer_error.h"
#include "trust/trusted_url.h"

#include <gtest/gtest.h>

namespace installer::trust {
namespace {

release::Settings withHosts(std::vector<std::string> hosts) {
    release::Settings settings;
    settings.downloadHosts = std::move(hosts);
    return settings;
}

bool trusted(std::string_view url, const release::Settings& settings) {
    try {
        trustedURL(url, settings);
        return true;
    } catch (const InstallerError& error) {
        EXPECT_STREQ(error.what(), "下载地址不受信任");
        return false;
    }
}

TEST(TrustedURL, AcceptsHttpsOnAListedHostWithAnyPath) {
    const auto settings = withHosts({"cdn.tavelo.example"});
    for (const char* url : {
             "https://cdn.tavelo.example/a/b/AI.dmg",
             "https://cdn.tavelo.example",
             "https://cdn.tavelo.example:443/x.dmg",
             "https://cdn.tavelo.example/%E6%BE%84%E7%BF%8E.dmg",
             "https://cdn.tavelo.example/a;b=c/@x:y",
         })
        EXPECT_TRUE(trusted(url, settings)) << url;
    const auto url = trustedURL("https://cdn.tavelo.example/x.dmg", settings);
    EXPECT_EQ(url.text, "https://cdn.tavelo.example/x.dmg");
    EXPECT_EQ(url.path, "/x.dmg");
}

TEST(TrustedURL, RefusesEverythingElse) {
    const auto settings = withHosts({"cdn.tavelo.example"});
    for (const char* url : {
             "https://cdn.tavelo.example:8443/x.dmg",
             "https://cdn.tavelo.example:0/x.dmg",
             "https://cdn.tavelo.example:44300/x.dmg",
             "http://cdn.tavelo.example/x.dmg",
             "HTTPS://cdn.tavelo.example/x.dmg",
             "Https://cdn.tavelo.example/x.dmg",
             "https://cdn.tavelo.example/x.dmg?",
             "https://cdn.tavelo.example/x.dmg?a=1",
             "https://cdn.tavelo.example/x.dmg#",
             "https://cdn.tavelo.example/x.dmg#top",
             "https://user@cdn.tavelo.example/x.dmg",
             "https://user:secret@cdn.tavelo.example/x.dmg",
             "https://@cdn.tavelo.example/x.dmg",
             "https://evil.cdn.tavelo.example/x.dmg",
             "https://cdn.tavelo.example.evil/x.dmg",
             "https://CDN.tavelo.example/x.dmg",
             "https://cdn.tavelo.example./x.dmg",
             "https://%63dn.tavelo.example/x.dmg",
             "https://cdn.tavelo.example/a b.dmg",
             "https://cdn.tavelo.example/\xE6\xBE\x84.dmg",
             "https://cdn.tavelo.example/%zz.dmg",
             "https://cdn.tavelo.example/x\\y",
             "https:/cdn.tavelo.example/x.dmg",
             "https:cdn.tavelo.example/x.dmg",
             "//cdn.tavelo.example/x.dmg",
             "cdn.tavelo.example/x.dmg",
             "https://[::1]/x.dmg",
             "",
         })
        EXPECT_FALSE(trusted(url, settings)) << url;
}

TEST(TrustedURL, AnEmptyHostListTrustsNothing) {
    EXPECT_FALSE(trusted("https://cdn.tavelo.example/x.dmg", withHosts({})));
}

TEST(UrlSplitter, KeepsEmptyQueryAndFragmentApartFromAbsentOnes) {
    const auto bare = parseUrl("https://h/p");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->query);
    EXPECT_FALSE(bare->fragment);
    const auto empty = parseUrl("https://h/p?#");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->query, "");
    EXPECT_EQ(empty->fragment, "");
    const auto full = parseUrl("https://u:pw@[fe80::1]:8443/a/b?q=1/2?#f?/");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->user, "u");
    EXPECT_EQ(full->password, "pw");
    EXPECT_EQ(full->host, "fe80::1");
    EXPECT_EQ(full->port, "8443");
    EXPECT_EQ(full->path, "/a/b");
    EXPECT_EQ(full->query, "q=1/2?");
    EXPECT_EQ(full->fragment, "f?/");
    EXPECT_FALSE(parseUrl("https://h:80x/"));
    EXPECT_FALSE(parseUrl("1https://h/"));
    EXPECT_FALSE(parseUrl("https://[fe80::1/"));
    EXPECT_FALSE(parseUrl("https://h/%4"));
    EXPECT_FALSE(parseUrl(std::string_view("https://h/\0x", 12)));
}

} // namespace
} // namespace installer::trust
