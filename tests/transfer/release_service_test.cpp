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
    Json manifest(const char* releaseId = "r-1") {
        Json m = testing::validManifest(system);
        m["releaseId"] = releaseId;
        return m;
    }
    template <typename Call>
    static std::string outcome(Call call) {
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
    const std::string query = "?platform=macos&arch=arm64&osVersion=14.5.0&protocolVersion=1&installerVersion=1.0.5";
    const struct {
        std::string processor;
        platform::OSVersion os;
        std::string origin, path, url;
    } cases[] = {
        {"arm64", {14, 5, 0}, "https://releases.tavelo.example", "/p", "https://releases.tavelo.example/p" + query},
        {"x86_64", {13, 0, 1}, "https://r.example", "/p", "https://r.example/p?platform=macos&arch=x64&osVersion=13.0.1&protocolVersion=1&installerVersion=1.0.5"},
        {"", {15, 10, 20}, "https://r.example", "/p", "https://r.example/p?platform=macos&arch=x64&osVersion=15.10.20&protocolVersion=1&installerVersion=1.0.5"},
        {"arm64", {14, 5, 0}, "https://api.tavelo.example:8443/base/?x=1#frag", "/r", "https://api.tavelo.example:8443/r" + query},
        {"arm64", {14, 5, 0}, "https://[::1]:9443", "/r", "https://[::1]:9443/r" + query},
        {"arm64", {14, 5, 0}, "https://r.example", "/a b/%/é/x:y@z", "https://r.example/a%20b/%25/%C3%A9/x:y@z" + query},
    };
    for (const auto& c : cases) {
        system.processor = c.processor;
        system.os = c.os;
        settings.apiOrigin = c.origin;
        EXPECT_EQ(serviceAddress(settings, system).url(c.path), c.url) << c.origin;
    }
}

TEST_F(ReleaseService, ResolveAnswersMapToTheirMessages) {
    const std::string unavailable = "版本服务暂不可用，请稍后重试", none = "暂无可安装的稳定版本，请稍后重试";
    Json otherEnvironment = manifest();
    otherEnvironment["environment"] = "sit";
    const struct {
        std::string origin;
        HttpAnswer answer;
        std::string outcome;
    } cases[] = {
        {"", {200, body(0, true, std::nullopt, manifest()), false}, "ok r-1"},
        {"", {200, body(0, true, "OS_UNSUPPORTED", manifest()), false}, "ok r-1"},  // an offered release wins
        {"", {200, body(1, true, std::nullopt, manifest()), false}, none},
        {"", {200, body(0, false, "INSTALLER_UPGRADE_REQUIRED", manifest()), false}, "请从官网下载新版AI澄翎网盘安装器"},
        {"", {200, body(0, false, "installer_upgrade_required", std::nullopt), false}, none},
        {"", {200, body(5, false, "OS_UNSUPPORTED", std::nullopt), false}, "当前系统版本不支持该业务版本，请升级系统后重试"},
        {"", {200, body(0, true, std::nullopt, std::nullopt), false}, none},
        {"", {201, body(0, true, std::nullopt, manifest()), false}, unavailable},
        {"", {500, body(0, true, std::nullopt, manifest()), false}, unavailable},
        {"", {200, "{}", true}, unavailable},  // past the size limit
        {"", {200, "not json", false}, "无法读取数据：不是有效的 JSON（第 2 个字节附近）"},
        {"", {200, R"({"data":{"updateAvailable":true}})", false}, "无法读取数据：缺少必需的键“code”"},
        {"", {200, body(0, true, std::nullopt, otherEnvironment), false}, "发布清单已过期或不兼容"},
        // Not configured, and nothing is asked.
        {"http://releases.tavelo.example", {}, "更新服务未配置"},
        {"https://user:pass@releases.tavelo.example", {}, "更新服务未配置"},
        {"https://user@releases.tavelo.example", {}, "更新服务未配置"},
        {"HTTPS://releases.tavelo.example", {}, "更新服务未配置"},
        {"releases.tavelo.example", {}, "更新服务未配置"},
        {"https:/no-host", {}, "更新服务未配置"},
        {"https://bad host", {}, "更新服务未配置"},
    };
    const std::string origin = settings.apiOrigin;
    for (const auto& c : cases) {
        settings.apiOrigin = c.origin.empty() ? origin : c.origin;
        answer = c.answer;
        asked.clear();
        EXPECT_EQ(outcome([&] { return resolveRelease(serviceAddress(settings, system), settings, client()); }), c.outcome)
            << c.answer.status << " " << c.answer.body;
        ASSERT_EQ(asked.size(), c.origin.empty() ? 1u : 0u);
        if (c.origin.empty()) {
            EXPECT_EQ(asked[0].substr(0, asked[0].find('?')), origin + "/api/site/v1/desktop/releases/resolve");
        }
    }

    // An answer arriving after the run was stopped is a cancellation, whatever it says.
    settings.apiOrigin = origin;
    answer = cases[0].answer;
    stop.request_stop();
    EXPECT_EQ(outcome([&] { return resolveRelease(serviceAddress(settings, system), settings, client()); }), "cancelled");
}

TEST_F(ReleaseService, TheRecheckDemandsTheSameRelease) {
    answer = {200, body(0, true, std::nullopt, manifest("rel_2026-12")), false};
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
        {200, 0, false, manifest("rel_2026-12"), "ok rel_2026-12"},  // updateAvailable is not looked at
        {200, 0, true, change("url", "https://packages.tavelo.example/other.dmg"), "ok rel_2026-12"},
        {200, 0, true, manifest("rel_2026-13"), changed},
        {200, 0, true, change("artifactId", "another"), changed},
        {200, 0, true, change("sha256", std::string(64, 'b').c_str()), changed},
        {200, 3, true, manifest("rel_2026-12"), "缺少有效安装清单"},
        {200, 0, true, std::nullopt, "缺少有效安装清单"},
        {410, 0, true, manifest("rel_2026-12"), "此版本已不可安装，请重新检查"},
    };
    for (const auto& c : cases) {
        answer = {c.status, body(c.code, c.available, std::nullopt, c.manifest), false};
        release::Manifest fresh;
        EXPECT_EQ(outcome([&] { return fresh = recheckRelease(address, settings, resolved, client()); }), c.outcome)
            << c.status << " " << c.code;
        if (c.outcome.starts_with("ok")) {  // the installation uses the fresh manifest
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
