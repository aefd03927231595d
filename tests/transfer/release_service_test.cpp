// The release service requests with a scripted service: what is asked, and what each
// answer turns into.

#include "platform/installer_error.h"
#include "support/fixtures.h"
#include "transfer/release_service.h"
#include "transfer/transfer_error.h"

#include <gtest/gtest.h>

namespace installer::transfer {
namespace {

using testing::FakeSystem;
using testing::Signer;
using Json = nlohmann::ordered_json;

class ReleaseService : public ::testing::Test {
protected:
    FakeSystem system;
    Signer signer;
    release::Settings settings = testing::settingsFor(signer);
    std::vector<std::string> asked;
    HttpAnswer answer{200, "", false};
    std::stop_source stop;

    ServiceClient client() {
        return ServiceClient{system,
                             [this](const std::string& url) {
                                 asked.push_back(url);
                                 return answer;
                             },
                             stop.get_token()};
    }
    std::string body(std::int64_t code, bool available, std::optional<std::string> reason,
                     std::optional<Json> manifest) {
        Json data = {{"updateAvailable", available}};
        data["reason"] = reason ? Json(*reason) : Json(nullptr);
        if (manifest)
            data["manifest"] = Json::parse(signer.envelope(manifest->dump()));
        return Json{{"code", code}, {"data", data}}.dump();
    }
    Json manifest() { return testing::validManifest(system); }

    std::string resolveOutcome() {
        try {
            return "ok " + resolveRelease(serviceAddress(settings, system), settings, client()).releaseId;
        } catch (const std::exception& error) {
            return error.what();
        }
    }
};

TEST_F(ReleaseService, TheAddressCarriesTheMachinesQueryInOrder) {
    const struct {
        std::string processor;
        platform::OSVersion os;
        std::string query;
    } cases[] = {
        {"arm64", {14, 5, 0}, "?platform=macos&arch=arm64&osVersion=14.5.0&protocolVersion=1&installerVersion=1.0.5"},
        {"x86_64", {13, 0, 1}, "?platform=macos&arch=x64&osVersion=13.0.1&protocolVersion=1&installerVersion=1.0.5"},
        {"", {15, 10, 20}, "?platform=macos&arch=x64&osVersion=15.10.20&protocolVersion=1&installerVersion=1.0.5"},
    };
    for (const auto& c : cases) {
        system.processor = c.processor;
        system.os = c.os;
        EXPECT_EQ(serviceAddress(settings, system).url("/p"), "https://releases.tavelo.example/p" + c.query);
    }
}

TEST_F(ReleaseService, TheOriginKeepsHostAndPortButNotItsPathOrQuery) {
    const struct {
        std::string origin, url;
    } cases[] = {
        {"https://api.tavelo.example:8443/base/?x=1#frag", "https://api.tavelo.example:8443/r"},
        {"https://[::1]:9443", "https://[::1]:9443/r"},
        {"https://127.0.0.1", "https://127.0.0.1/r"},
    };
    for (const auto& c : cases) {
        settings.apiOrigin = c.origin;
        const auto url = serviceAddress(settings, system).url("/r");
        EXPECT_EQ(url.substr(0, url.find('?')), c.url) << c.origin;
    }
}

TEST_F(ReleaseService, AnOriginThatIsNotPlainHttpsIsNotConfigured) {
    for (const std::string origin :
         {"http://releases.tavelo.example", "https://user:pass@releases.tavelo.example",
          "https://user@releases.tavelo.example", "HTTPS://releases.tavelo.example", "releases.tavelo.example",
          "https:/no-host", "https://", "https://bad host", ""}) {
        settings.apiOrigin = origin;
        EXPECT_EQ(resolveOutcome(), "更新服务未配置") << origin;
    }
    EXPECT_TRUE(asked.empty());
}

TEST_F(ReleaseService, ResolveAnswersMapToTheirMessages) {
    const struct {
        long status;
        std::int64_t code;
        bool available;
        std::optional<std::string> reason;
        bool withManifest;
        std::string outcome;
    } cases[] = {
        {200, 0, true, std::nullopt, true, "ok r-1"},
        {200, 0, true, "OS_UNSUPPORTED", true, "ok r-1"},  // an offered release wins over a reason
        {200, 1, true, std::nullopt, true, "暂无可安装的稳定版本，请稍后重试"},
        {200, 0, false, "INSTALLER_UPGRADE_REQUIRED", true, "请从官网下载新版AI澄翎网盘安装器"},
        {200, 0, false, "installer_upgrade_required", false, "暂无可安装的稳定版本，请稍后重试"},
        {200, 5, false, "OS_UNSUPPORTED", false, "当前系统版本不支持该业务版本，请升级系统后重试"},
        {200, 0, true, std::nullopt, false, "暂无可安装的稳定版本，请稍后重试"},
        {201, 0, true, std::nullopt, true, "版本服务暂不可用，请稍后重试"},
        {204, 0, true, std::nullopt, true, "版本服务暂不可用，请稍后重试"},
        {304, 0, true, std::nullopt, true, "版本服务暂不可用，请稍后重试"},
        {500, 0, true, std::nullopt, true, "版本服务暂不可用，请稍后重试"},
    };
    for (const auto& c : cases) {
        Json m = manifest();
        m["releaseId"] = "r-1";
        answer = {c.status, body(c.code, c.available, c.reason, c.withManifest ? std::optional(m) : std::nullopt), false};
        EXPECT_EQ(resolveOutcome(), c.outcome) << c.status << " " << c.code;
    }
    EXPECT_EQ(asked.front().substr(0, asked.front().find('?')),
              "https://releases.tavelo.example/api/site/v1/desktop/releases/resolve");
}

TEST_F(ReleaseService, ABodyPastTheLimitIsUnavailableAndDecodingErrorsPassThrough) {
    answer = {200, "{}", true};
    EXPECT_EQ(resolveOutcome(), "版本服务暂不可用，请稍后重试");
    answer = {200, "not json", false};
    const std::string broken = resolveOutcome();
    EXPECT_NE(broken.find("JSON"), std::string::npos) << broken;
    answer = {200, R"({"data":{"updateAvailable":true}})", false};
    EXPECT_NE(resolveOutcome().find("code"), std::string::npos);
}

TEST_F(ReleaseService, VerificationErrorsOfTheOfferedManifestPassThrough) {
    Json m = manifest();
    m["environment"] = "sit";
    answer = {200, body(0, true, std::nullopt, m), false};
    const std::string outcome = resolveOutcome();
    EXPECT_EQ(outcome.rfind("ok", 0), std::string::npos) << outcome;
}

TEST_F(ReleaseService, AnAnswerArrivingAfterCancellationIsACancellation) {
    answer = {200, body(0, true, std::nullopt, manifest()), false};
    stop.request_stop();
    try {
        resolveRelease(serviceAddress(settings, system), settings, client());
        FAIL() << "no cancellation";
    } catch (const TransferError& error) {
        EXPECT_EQ(error.code(), cancelledCode);
    }
}

TEST_F(ReleaseService, TheRecheckDemandsTheSameRelease) {
    Json resolvedJson = manifest();
    resolvedJson["releaseId"] = "rel_2026-12";
    answer = {200, body(0, true, std::nullopt, resolvedJson), false};
    const auto address = serviceAddress(settings, system);
    const release::Manifest resolved = resolveRelease(address, settings, client());

    const auto change = [&](const char* key, const char* value) {
        Json m = resolvedJson;
        if (key)
            m["package"][key] = value;
        return m;
    };
    const struct {
        long status;
        std::int64_t code;
        bool available;
        std::optional<Json> manifest;
        std::string outcome;
    } cases[] = {
        {200, 0, false, change(nullptr, nullptr), "ok"},  // updateAvailable is not looked at
        {200, 0, true, change("url", "https://packages.tavelo.example/other.dmg"), "ok other"},
        {200, 0, true, change("artifactId", "another"), "安装版本发生变化，请重试"},
        {200, 0, true, change("sha256", std::string(64, 'b').c_str()), "安装版本发生变化，请重试"},
        {200, 3, true, change(nullptr, nullptr), "缺少有效安装清单"},
        {200, 0, true, std::nullopt, "缺少有效安装清单"},
        {404, 0, true, change(nullptr, nullptr), "此版本已不可安装，请重新检查"},
        {410, 0, true, change(nullptr, nullptr), "此版本已不可安装，请重新检查"},
    };
    for (const auto& c : cases) {
        answer = {c.status, body(c.code, c.available, std::nullopt, c.manifest), false};
        std::string outcome;
        try {
            const auto fresh = recheckRelease(address, settings, resolved, client());
            outcome = fresh.package.url.find("other") != std::string::npos ? "ok other" : "ok";
        } catch (const std::exception& error) {
            outcome = error.what();
        }
        EXPECT_EQ(outcome, c.outcome) << c.status << " " << c.code;
    }
    // The same query as the resolve request, the release id in the path.
    const std::string resolveURL = asked.front(), recheckURL = asked.back();
    EXPECT_EQ(recheckURL.substr(0, recheckURL.find('?')),
              "https://releases.tavelo.example/api/site/v1/desktop/releases/rel_2026-12/manifest");
    EXPECT_EQ(recheckURL.substr(recheckURL.find('?')), resolveURL.substr(resolveURL.find('?')));
}

TEST_F(ReleaseService, PathCharactersAreEncodedOnlyWhereAPathForbidsThem) {
    const auto address = serviceAddress(settings, system);
    const std::string url = address.url("/a b/%/é/x:y@z");
    EXPECT_EQ(url.substr(0, url.find('?')), "https://releases.tavelo.example/a%20b/%25/%C3%A9/x:y@z");
}

} // namespace
} // namespace installer::transfer
