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
using namespace std::string_literals;
using std::nullopt;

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
    Json manifest(const char* releaseId = "r-1") {
        Json m = testing::validManifest(system);
        m["releaseId"] = releaseId;
        return m;
    }
    template <typename Call> static std::string outcome(Call call) {
        try {
            return "ok " + call().releaseId;
        } catch (const TransferError& error) {
            return error.cancelled() ? "cancelled" : error.what();
        } catch (const std::exception& error) {
            return error.what();
        }
    }
};

TEST_F(ReleaseService, TheAddressKeepsTheOriginsHostAndPortAndCarriesTheMachinesQuery) {
    const struct {
        std::string processor;
        platform::OSVersion os;
        std::string arch, version;
    } machines[] = {
        {"arm64", {14, 5, 0}, "arm64", "14.5.0"},
        {"x86_64", {13, 0, 1}, "x64", "13.0.1"},
        {"", {15, 10, 20}, "x64", "15.10.20"},
    };
    const struct {
        std::string origin, path, url;
    } origins[] = {
        {"https://releases.tavelo.example", "/p", "https://releases.tavelo.example/p"},
        {"https://a.example:8443/base/?x=1#frag", "/r", "https://a.example:8443/r"},
        {"https://[::1]:9443", "/r", "https://[::1]:9443/r"},
        {"https://r.example", "/a b/%/é/x:y@z", "https://r.example/a%20b/%25/%C3%A9/x:y@z"},
    };
    for (const auto& m : machines) {
        for (const auto& o : origins) {
            system.processor = m.processor;
            system.os = m.os;
            settings.apiOrigin = o.origin;
            EXPECT_EQ(serviceAddress(settings, system).url(o.path),
                      o.url + "?platform=macos&arch=" + m.arch + "&osVersion=" + m.version +
                          "&protocolVersion=1&installerVersion=1.0.5")
                << o.origin;
        }
    }
}

TEST_F(ReleaseService, ResolveAnswersMapToTheirMessages) {
    const std::string unavailable = "版本服务暂不可用，请稍后重试",
                      none = "暂无可安装的稳定版本，请稍后重试";
    Json otherEnvironment = manifest();
    otherEnvironment["environment"] = "sit";
    const auto answered = [&](std::int64_t code, bool available, std::optional<std::string> reason,
                              std::optional<Json> manifest, long status = 200) {
        return HttpAnswer{status, body(code, available, reason, manifest), false};
    };
    const struct {
        HttpAnswer answer;
        std::string outcome;
    } cases[] = {
        {answered(0, true, nullopt, manifest()), "ok r-1"},
        {answered(0, true, "OS_UNSUPPORTED", manifest()), "ok r-1"}, // an offered release wins
        {answered(1, true, nullopt, manifest()), none},
        {answered(0, false, "INSTALLER_UPGRADE_REQUIRED", manifest()),
         "请从官网下载新版AI澄翎网盘安装器"},
        {answered(0, false, "installer_upgrade_required", nullopt), none},
        {answered(5, false, "OS_UNSUPPORTED", nullopt),
         "当前系统版本不支持该业务版本，请升级系统后重试"},
        {answered(0, true, nullopt, nullopt), none},
        {answered(0, true, nullopt, manifest(), 201), unavailable},
        {answered(0, true, nullopt, manifest(), 500), unavailable},
        {{200, "{}", true}, unavailable}, // past the size limit
        {{200, "not json", false}, "无法读取数据：不是有效的 JSON（第 2 个字节附近）"},
        {{200, R"({"data":{"updateAvailable":true}})", false}, "无法读取数据：缺少必需的键“code”"},
        {answered(0, true, nullopt, otherEnvironment), "发布清单已过期或不兼容"},
    };
    const std::string origin = settings.apiOrigin;
    const auto resolve = [&] {
        asked.clear();
        return outcome(
            [&] { return resolveRelease(serviceAddress(settings, system), settings, client()); });
    };
    for (const auto& c : cases) {
        answer = c.answer;
        EXPECT_EQ(resolve(), c.outcome) << c.answer.status << " " << c.answer.body;
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].substr(0, asked[0].find('?')),
                  origin + "/api/site/v1/desktop/releases/resolve");
    }
    // Not configured, and nothing is asked.
    for (const char* bad :
         {"http://releases.tavelo.example", "https://user:pass@releases.tavelo.example",
          "https://user@releases.tavelo.example", "HTTPS://releases.tavelo.example",
          "releases.tavelo.example", "https:/no-host", "https://bad host"}) {
        settings.apiOrigin = bad;
        EXPECT_EQ(resolve(), "更新服务未配置") << bad;
        EXPECT_TRUE(asked.empty()) << bad;
    }
    // An answer arriving after the run was stopped is a cancellation, whatever it says.
    settings.apiOrigin = origin;
    answer = cases[0].answer;
    stop.request_stop();
    EXPECT_EQ(resolve(), "cancelled");
}

TEST_F(ReleaseService, TheRecheckDemandsTheSameRelease) {
    answer = {200, body(0, true, nullopt, manifest("rel_2026-12")), false};
    const auto address = serviceAddress(settings, system);
    const release::Manifest resolved = resolveRelease(address, settings, client());

    const auto change = [&](const char* key, const char* value) {
        Json m = manifest("rel_2026-12");
        m["package"][key] = value;
        return m;
    };
    const std::string changed = "安装版本发生变化，请重试";
    const struct {
        long status;
        std::int64_t code;
        bool available;
        std::optional<Json> manifest;
        std::string outcome;
    } cases[] = {
        {200, 0, false, manifest("rel_2026-12"),
         "ok rel_2026-12"}, // updateAvailable is not looked at
        {200, 0, true, change("url", "https://packages.tavelo.example/other.dmg"),
         "ok rel_2026-12"},
        {200, 0, true, manifest("rel_2026-13"), changed},
        {200, 0, true, change("artifactId", "another"), changed},
        {200, 0, true, change("sha256", std::string(64, 'b').c_str()), changed},
        {200, 3, true, manifest("rel_2026-12"), "缺少有效安装清单"},
        {200, 0, true, nullopt, "缺少有效安装清单"},
        {410, 0, true, manifest("rel_2026-12"), "此版本已不可安装，请重新检查"},
    };
    for (const auto& c : cases) {
        answer = {c.status, body(c.code, c.available, nullopt, c.manifest), false};
        release::Manifest fresh;
        EXPECT_EQ(
            outcome([&] { return fresh = recheckRelease(address, settings, resolved, client()); }),
            c.outcome)
            << c.status << " " << c.code;
        if (c.outcome.starts_with("ok")) { // the installation uses the fresh manifest
            EXPECT_EQ(fresh.package.url, c.manifest->at("package").at("url"));
        }
    }
    // The same query as the resolve request, the release id in the path.
    const std::string resolveURL = asked.front(), recheckURL = asked.back();
    EXPECT_EQ(recheckURL.substr(0, recheckURL.find('?')),
              "https://releases.tavelo.example/api/site/v1/desktop/releases/rel_2026-12/manifest");
    EXPECT_EQ(recheckURL.substr(recheckURL.find('?')), resolveURL.substr(resolveURL.find('?')));
}

} // namespace
} // namespace installer::transfer
