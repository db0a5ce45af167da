// The service executable's REST API read by a browser: a page of an origin the service lists
// reads the status and body of an error answer, a page of any other origin reads nothing.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "api_test_util.h"
#include "restinio_test_util.h"
#include "service_folder.h"

namespace rest_browser_test {

using namespace std::chrono_literals;
using restinio_test_util::PageServer;
using restinio_test_util::TempFolder;
using service_folder::ServiceFolder;

// Asks the API without a token and logs in with a wrong password; what the page could read of
// each answer.
std::string ProbeScript(uint16_t apiPort) {
    return R"(
const probe = async () => {
  const api = 'http://127.0.0.1:)" +
           std::to_string(apiPort) + R"(';
  const read = async (what, request) => {
    try {
      const answer = await request;
      return what + ' ' + answer.status + ' ' + (await answer.json()).Title;
    } catch (e) {
      return what + ' failed: ' + e.message;
    }
  };
  return [await read('no token', fetch(api + '/api/info', {credentials: 'include'})),
          await read('wrong login', fetch(api + '/api/identity/login', {method: 'POST', credentials: 'include',
            headers: {'Content-Type': 'application/json'},
            body: JSON.stringify({Login: 'admin', Password: 'wrong', Fingerprint: 'b'})}))].join('; ');
};
)";
}

TEST(RestBrowser, AnErrorAnswerIsReadByAPageOfTheListedOriginAndByNoOther) {
    if (::access("/usr/bin/chromium", X_OK) != 0)
        GTEST_SKIP() << "chromium is not installed";
    TempFolder listedPages, foreignPages, profile;
    PageServer listed(listedPages.Path()), foreign(foreignPages.Path());
    ASSERT_NE(listed.Port(), 0);
    ASSERT_NE(foreign.Port(), 0);

    ServiceFolder folder;
    const uint16_t port = static_cast<uint16_t>(api_test_util::UnusedPort());
    ASSERT_NE(port, 0);
    service_folder::WriteStoredRecord(folder.Path() / "storage", "PlayerParameters",
                                      R"({"RestIpAddr":"127.0.0.1","RestPort":)" + std::to_string(port) +
                                          R"(,"RestAllowedOrigins":[")" + listed.Origin() + "\"]}");
    const pid_t pid = folder.Start({"-v", "-t"});
    ASSERT_GT(pid, 0);
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            ServiceFolder::Wait(pid, 120s);
        }
    } stop{pid};
    ASSERT_TRUE(folder.WaitForOutput("RestListener opened at http://127.0.0.1:" + std::to_string(port), 120s))
        << folder.Output();

    // One browser run: the listed page probes, then has a page of the other origin probe in a
    // frame and post what it read.
    std::ofstream(foreignPages.File("probe.html"))
        << "<html><body><script>" << ProbeScript(port) << "probe().then((r) => parent.postMessage(r, '*'));"
        << "</script></body></html>";
    std::ofstream(listedPages.File("index.html")) << R"(<html><body><pre id="out">pending</pre><script>)"
                                                  << ProbeScript(port) << R"(
(async () => {
  const own = await probe();
  const other = await new Promise((resolve) => {
    window.addEventListener('message', (event) => { if (event.origin === ')"
                                                  << foreign.Origin() << R"(') resolve(event.data); });
    const frame = document.createElement('iframe');
    frame.src = ')" << foreign.Origin() << R"(/probe.html';
    document.body.appendChild(frame);
  });
  document.getElementById('out').textContent = 'listed[' + own + '] foreign[' + other + ']';
})();
</script></body></html>)";

    EXPECT_EQ(restinio_test_util::PageResult(profile.File("p"), listed.Origin() + "/index.html"),
              "listed[no token 401 Access token not valid; wrong login 401 User with same login and password not found] "
              "foreign[no token failed: Failed to fetch; wrong login failed: Failed to fetch]");
}

}  // namespace rest_browser_test
