/*
 * Drives the TLS client and listener sockets over loopback, mainly against real openssl s_server
 * and s_client processes, and checks what their owner objects are told and when. The suite makes
 * one set of certificates and registers their paths before its first test; a test then gets a
 * fresh reactor and starts the servers it needs. Dial opens a client socket, and its outcome comes
 * back through the owner's callbacks on another thread, so the tests wait for a recorded event, a
 * socket state or the growth of a child's output file. The key permission test stands apart: it
 * calls the certificate loader directly on files of its own.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "net_test_peers.h"
#include "net_tls_peers.h"
#include "network/INetManager.h"
#include "sockets/ITcpListenSock.h"
#include "sockets/ITcpSock.h"
#include "sockets/TcpSecureSock.h"
#include "ssl/OpenSSLSessionImpl.h"

using net_tls_test::ChildProcess;
using net_tls_test::FileSize;
using net_tls_test::PollUntil;

namespace net_tls_cases {

// The standard fixes the output of mt19937 for a given seed, so a failing transfer can be repeated
// with the same bytes. The payloads here use different seeds, which keeps one direction's data
// from passing for the other's.
std::string RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out)
        c = static_cast<char>(gen());
    return out;
}

// The index of the first byte where the two differ (the shorter size when one is a prefix).
size_t FirstDifference(const std::string& a, const std::string& b) {
    // "abc" and "abd" give 2, and so do "ab" and "abc". A result equal to the expected size
    // therefore means that the whole payload arrived unchanged, but it says nothing about bytes
    // after it; where those matter the sizes are compared as well.
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    return i;
}

// Records, at OnConnect, whether the TLS session had completed its handshake.
class HandshakeAwareOwner : public net_test::TcpOwner {
public:
    void OnConnect(Network::ITcpSock* sock) override {
        // The cast gives null for a socket that is not a TLS one, and the flag then stays false
        // instead of the test crashing. The flag is stored before the base handler runs, so a test
        // woken by the connect count already sees its final value.
        auto* secure = dynamic_cast<Network::TcpSecureSock*>(sock);
        establishedAtConnect = secure != nullptr && secure->GetSSLState() == Network::Established;
        net_test::TcpOwner::OnConnect(sock);
    }
    std::atomic<bool> establishedAtConnect{false};
};

// Echoes every received packet; the listener's owner hands it every accepted connection.
class EchoOwner : public net_test::TcpOwner {
public:
    // The base class records the packet first, then the same bytes go back on the same socket from
    // inside the callback. A failed send is not reported here; it shows up as bytes missing from
    // the client's output.
    void OnDataReceived(Network::ITcpSock* sock, const std::shared_ptr<Network::Packet>& packet) override {
        net_test::TcpOwner::OnDataReceived(sock, packet);
        ErrInfo sent = sock->Send(packet->GetDataPtr(), packet->GetDataSize());
        sent.Silent();
    }
};

// Hands the connections it is told about to one shared target, which becomes their owner. The
// target is held weakly, so the test must keep its own shared pointer to it for as long as
// connections are served.
class ListenOwner : public Network::ITcpListenSockManager {
public:
    explicit ListenOwner(std::weak_ptr<Network::ITcpSockManager> target) : _target(std::move(target)) {}
    std::weak_ptr<Network::ITcpSockManager> OnAccept(Network::ITcpListenSock*,
                                                     const std::shared_ptr<Network::ITcpSock>& connection) override {
        // Read on entry to the callback, because the state at this moment is what shows whether
        // the owner was told before or after the handshake.
        stateAtAccept = connection->GetConnectState();
        ++accepts;
        // Keeping a reference makes the connection live at least as long as this owner, whatever
        // the listener does with its own.
        connections.push_back(connection);
        return _target;
    }
    void OnError(Network::ITcpListenSock*, const ErrInfo&) override { ++errors; }

    std::atomic<int> accepts{0};
    std::atomic<int> errors{0};
    std::atomic<Network::TcpConnectState> stateAtAccept{Network::Disconnected};
    std::vector<std::shared_ptr<Network::ITcpSock>> connections;  // reactor thread only

private:
    std::weak_ptr<Network::ITcpSockManager> _target;
};

}  // namespace net_tls_cases

// Certificates are made once for the suite; the process's TLS contexts read them when the
// first TLS socket is made, which happens only in this suite.
class NetTlsTest : public ::testing::Test {
protected:
    // Leaves `files` null when there is no openssl command, and set but not Ok when making the
    // certificates failed. SetUp has to check for both.
    static void SetUpTestSuite() {
        if (!net_tls_test::HaveOpenssl())
            return;
        files = new net_tls_test::TlsFiles();
        if (!files->Ok())
            return;
        Network::TlsFileLocations locations;
        locations.ServerCertificate = files->Path("server.pem");
        locations.ServerKey = files->Path("server.key");
        locations.ClientTrustStore = files->Path("trusted.pem");
        Network::OpenSSLSessionImpl::SetFileLocations(locations);
    }
    static void TearDownTestSuite() {
        delete files;
        files = nullptr;
    }
    // A skip in SetUp keeps the test body from running, so the tests use `files` and `reactor`
    // without checking them. TearDown still runs after a skip and then meets an empty server list
    // and a null reactor, which it handles.
    void SetUp() override {
        if (files == nullptr || !files->Ok())
            GTEST_SKIP() << "openssl could not make the test certificates";
        reactor.reset(Network::NetFactory::CreateNetManager(L"TlsTest", true, 0, false));
    }
    void TearDown() override {
        // The locals of the test body are gone by now, so its sockets and listeners are released
        // before the reactor. The child servers are stopped first, while the reactor can still
        // take in the end of their connections.
        servers.clear();
        reactor.reset();
    }

    // openssl s_server on a free port with the given certificate; its received plaintext goes
    // to `out`, what it sends comes from `in` (then it stays open). False when it does not
    // listen in time.
    bool StartServer(const std::string& cert, uint16_t& port, const std::string& in = "/dev/null",
                     const std::string& out = "/dev/null") {
        port = net_test::UnusedTcpPort();
        // The sleep holds the pipe open after the input is used up, so the server does not see end
        // of input and leave early. The timeout limits its life even if nobody stops it. Error
        // output goes to one fixed name that each start empties, so s_server.err tells about the
        // latest server.
        const std::string command = "(cat '" + in + "'; sleep 30) | timeout 40 openssl s_server -quiet -accept 127.0.0.1:" +
                                    std::to_string(port) + " -cert '" + files->Path(cert + ".pem") + "' -key '" +
                                    files->Path(cert + ".key") + "' > '" + out + "' 2> '" + files->Path("s_server.err") +
                                    "'";
        servers.push_back(std::make_unique<ChildProcess>(command));
        // Without this wait a client could dial before the server listens and be refused, which
        // would look like a fault of the socket under test.
        return PollUntil([port] { return net_tls_test::IsListening(port); }, 10000);
    }

    // A good result of Open means that connecting has begun, not that it is done: the handshake
    // goes on afterwards and the owner hears how it ended. The check is an EXPECT because ASSERT
    // cannot be used in a function that returns a value, so the socket is returned even when Open
    // failed.
    std::shared_ptr<Network::ITcpSock> Dial(uint16_t port, std::shared_ptr<Network::ITcpSockManager> owner,
                                            const std::string& peerName = "") {
        auto sock = reactor->CreateTcpSecureSock();
        Network::TcpSockInfo info;
        info.HostAddr = net_test::Loopback(port);
        info.SockManager = owner;
        info.TlsPeerName = peerName;
        ErrInfo ei = sock->Open(info);
        EXPECT_TRUE(ei.IsOk()) << ei.GetErrorText().c_str();
        return sock;
    }

    static net_tls_test::TlsFiles* files;
    std::unique_ptr<Network::INetManager> reactor;
    std::vector<std::unique_ptr<ChildProcess>> servers;
};

net_tls_test::TlsFiles* NetTlsTest::files = nullptr;

TEST_F(NetTlsTest, ClientAgainstOpensslServerCarriesOneMegabyteEachWayAfterTheHandshake) {
    // Toward the server: s_server writes what it decrypts to its output.
    const std::string fromUs = net_tls_cases::RandomBytes(1 << 20, 2);
    uint16_t port = 0;
    ASSERT_TRUE(StartServer("server", port, "/dev/null", files->Path("from_us.bin")));
    auto owner = std::make_shared<net_tls_cases::HandshakeAwareOwner>();
    auto sock = Dial(port, owner);
    ASSERT_TRUE(owner->WaitUntil([&] { return owner->Connects() == 1; }, 5000));
    // Connects() alone would also reach 1 if the owner were told as soon as TCP was up; this flag
    // tells the two apart.
    EXPECT_TRUE(owner->establishedAtConnect.load());
    EXPECT_EQ(sock->GetConnectState(), Network::Connected);
    // A good result means that the megabyte was accepted for sending, not that it arrived. Arrival
    // is judged by the server's output file, which grows while the server decrypts.
    ASSERT_TRUE(sock->Send(fromUs.data(), fromUs.size()).IsOk());
    ASSERT_TRUE(PollUntil([&] { return FileSize(files->Path("from_us.bin")) >= fromUs.size(); }, 20000));
    EXPECT_EQ(net_tls_cases::FirstDifference(net_tls_test::ReadFile(files->Path("from_us.bin")), fromUs), fromUs.size());
    // Checked after the transfer, so that a second connect notice or a close during it would show
    // too.
    EXPECT_EQ(owner->Connects(), 1);
    EXPECT_TRUE(owner->Closes().empty());
    sock->Close();
    // The first server must be gone before the next one starts, as both write to s_server.err.
    servers.clear();

    // Toward us: s_server in its web mode sends a file of its folder, then ends the session.
    const std::string toUs = net_tls_cases::RandomBytes(1 << 20, 1);
    net_tls_test::WriteFile(files->Path("to_us.bin"), toUs);
    port = net_test::UnusedTcpPort();
    // In this mode the server looks up the requested path in its current folder, hence the cd and
    // the bare certificate names. StartServer cannot be used because it passes neither the option
    // nor the folder.
    servers.push_back(std::make_unique<ChildProcess>(
        "cd '" + files->Dir() + "' && timeout 40 openssl s_server -quiet -WWW -accept 127.0.0.1:" + std::to_string(port) +
        " -cert server.pem -key server.key >/dev/null 2>s_server.err"));
    ASSERT_TRUE(PollUntil([port] { return net_tls_test::IsListening(port); }, 10000));
    auto reader = std::make_shared<net_test::TcpOwner>();
    auto download = Dial(port, reader);
    ASSERT_TRUE(reader->WaitUntil([&] { return reader->Connects() == 1; }, 5000));
    const std::string request = "GET /to_us.bin HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(download->Send(request.data(), request.size()).IsOk());
    // The server ends the session after the file, so the close marks a complete answer. Counting
    // bytes would need the length of the header beforehand.
    ASSERT_TRUE(reader->WaitUntil([&] { return !reader->Closes().empty(); }, 20000));
    const std::string got = reader->Data();
    // The header ends with an empty line of four characters, and the body follows it. If that line
    // is found at index 40, the body starts at 44 and the whole answer must be 44 + 1048576 =
    // 1048620 bytes long.
    const size_t body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << got.substr(0, 64);
    EXPECT_EQ(got.compare(0, 12, "HTTP/1.0 200"), 0) << got.substr(0, 64);
    EXPECT_EQ(net_tls_cases::FirstDifference(got.substr(body + 4), toUs), toUs.size());
    // The comparison above stops at the end of the payload, so surplus bytes after it show up here
    // alone.
    EXPECT_EQ(got.size() - body - 4, toUs.size());
}

TEST_F(NetTlsTest, ClientRefusesAServerThatIsNotThePeerItDialled) {
    struct Case {
        const char* cert;
        const char* peerName;  // empty: the IP address is checked
        const char* reason;
        bool needsExpired;
    };
    // Each row spoils one property of the peer and names the text that must appear in the close
    // reason. These texts are OpenSSL's own verification messages, so they depend on the wording
    // of the installed library.
    const Case cases[] = {
        {"untrusted", "", "unable to get local issuer certificate", false},
        {"self", "", "self-signed certificate", false},
        {"expired", "", "certificate has expired", true},
        {"otherip", "", "IP address mismatch", false},
        {"server", "otherhost", "hostname mismatch", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert);
        // The expired certificate can be made only where faketime exists; the other rows still run
        // without it.
        if (c.needsExpired && !files->HasExpired())
            continue;
        uint16_t port = 0;
        // A new server per row also empties s_server.err, so the alert looked for below cannot be
        // left over from the row before.
        ASSERT_TRUE(StartServer(c.cert, port));
        auto owner = std::make_shared<net_test::TcpOwner>();
        auto sock = Dial(port, owner, c.peerName);
        ASSERT_TRUE(owner->WaitUntil([&] { return !owner->Closes().empty(); }, 10000));
        // Refused at once, not ended by the handshake time-out (a loaded machine may take longer
        // than the time-out to get here, so the reason tells, not a clock).
        EXPECT_EQ(owner->Closes().front().find(L"timed out"), std::wstring::npos) << owner->Closes().front().c_str();
        EXPECT_NE(owner->Closes().front().find(L"TLS handshake failed"), std::wstring::npos);
        // Widens the reason character by character, which is right because the texts are plain
        // ASCII.
        const std::wstring wanted(c.reason, c.reason + std::strlen(c.reason));
        EXPECT_NE(owner->Closes().front().find(wanted), std::wstring::npos) << owner->Closes().front().c_str();
        // The owner must hear of the failure alone: a connect notice before it would let the owner
        // send data to a peer that was not verified.
        EXPECT_EQ(owner->Connects(), 0);
        // The handle may still be open when the close notice comes, so it is polled and not
        // checked once.
        EXPECT_TRUE(PollUntil([&] { return !sock->IsHandleValid(); }, 2000));
        // The server heard the alert.
        EXPECT_TRUE(PollUntil([&] { return net_tls_test::ReadFile(files->Path("s_server.err")).find("alert") !=
                                           std::string::npos; },
                              3000))
            << net_tls_test::ReadFile(files->Path("s_server.err"));
        servers.clear();
    }
}

// The counterpart of the "otherhost" row: the same certificate, now with a name it does carry.
// Together they show that the given name is really compared and that a matching one is accepted.
TEST_F(NetTlsTest, ClientChecksTheHostNameWhenOneIsGiven) {
    uint16_t port = 0;
    ASSERT_TRUE(StartServer("server", port));
    auto owner = std::make_shared<net_test::TcpOwner>();
    auto sock = Dial(port, owner, "localhost");
    ASSERT_TRUE(owner->WaitUntil([&] { return owner->Connects() == 1; }, 5000));
    EXPECT_TRUE(owner->Closes().empty());
}

// The peer accepts the TCP connection but answers nothing, which holds the socket in its handshake
// long enough to try both ways of sending before the time-out comes.
TEST_F(NetTlsTest, SendBeforeTheHandshakeIsRefusedAndASilentServerTimesOut) {
    net_test::Listener silent;
    auto owner = std::make_shared<net_test::TcpOwner>();
    auto sock = Dial(silent.Port(), owner);
    const int peer = silent.Accept();
    ASSERT_GE(peer, 0);
    // The sends below must meet a handshake in progress. Before TCP is connected the socket is in
    // another state and the test would not check what it means to.
    ASSERT_TRUE(PollUntil([&] { return dynamic_cast<Network::TcpSecureSock&>(*sock).GetSSLState() == Network::Handshaking; },
                          2000));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sock->GetConnectState(), Network::Connecting);
    // The packet and the raw buffer forms of Send refuse with different texts, so both are tried.
    ErrInfo one = sock->Send(std::shared_ptr<Network::Packet>(Network::AllocateUdpPacket(4)));
    EXPECT_EQ(net_test::FirstLine(one), L"TCP send failure : Socket is not connected or SSL/TLS handshake is not completed yet");
    ErrInfo raw = sock->Send("abcd", 4);
    EXPECT_EQ(net_test::FirstLine(raw), L"Secure socket can't send data - SSL/TLS handshake is not completed.");

    ASSERT_TRUE(owner->WaitUntil([&] { return !owner->Closes().empty(); }, 6000));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The clock was started after the handshake had begun, so the measured time is a little
    // shorter than the real time-out. The lower bound leaves room for that and still excludes a
    // refusal at once.
    EXPECT_GE(elapsed, std::chrono::milliseconds(2500));
    EXPECT_NE(owner->Closes().front().find(L"TLS handshake timed out"), std::wstring::npos);
    EXPECT_EQ(owner->Connects(), 0);
    EXPECT_TRUE(PollUntil([&] { return !sock->IsHandleValid(); }, 2000));
    // The server end sees the connection end.
    EXPECT_EQ(net_test::ReadAll(peer, 1 << 16, 3000).find("\x16\x03"), 0u);  // only our ClientHello came
    ::close(peer);
}

TEST_F(NetTlsTest, ListenerServesOpensslClientAndTellsItsOwnerAfterTheHandshake) {
    const std::string payload = net_tls_cases::RandomBytes(1 << 20, 3);
    net_tls_test::WriteFile(files->Path("client_in.bin"), payload);
    auto echo = std::make_shared<net_tls_cases::EchoOwner>();
    auto listenOwner = std::make_shared<net_tls_cases::ListenOwner>(echo);
    auto listener = reactor->CreateTcpListenSock();
    const uint16_t port = net_test::UnusedTcpPort();
    Network::TcpListenSockInfo info;
    info.BindAddr = net_test::Loopback(port);
    info.Secure = true;
    info.ListenSockManager = listenOwner;
    ASSERT_TRUE(listener->Open(info).IsOk());

    // The client checks the listener's certificate and address and gives up on an error, so echoed
    // data also proves that the certificate was accepted. The -nocommands option matters because
    // the random payload may hold letters that s_client would otherwise take as commands. The
    // sleep keeps its input open until the echo is back.
    ChildProcess client("(cat '" + files->Path("client_in.bin") + "'; sleep 30) | timeout 40 openssl s_client -quiet -nocommands "
                        "-connect 127.0.0.1:" + std::to_string(port) + " -CAfile '" + files->Path("ca.pem") +
                        "' -verify_return_error -verify_ip 127.0.0.1 > '" + files->Path("client_out.bin") + "' 2>'" +
                        files->Path("s_client.err") + "'");
    ASSERT_TRUE(PollUntil([&] { return FileSize(files->Path("client_out.bin")) >= payload.size(); }, 30000))
        << net_tls_test::ReadFile(files->Path("s_client.err"));
    EXPECT_EQ(net_tls_cases::FirstDifference(net_tls_test::ReadFile(files->Path("client_out.bin")), payload),
              payload.size());
    EXPECT_EQ(listenOwner->accepts.load(), 1);
    // Connected at the moment of OnAccept means that the listener held the connection back until
    // its handshake was complete.
    EXPECT_EQ(listenOwner->stateAtAccept.load(), Network::Connected);
    client.Stop();
    listener->Close();
}

TEST_F(NetTlsTest, ListenerClosesAClientThatNeverSendsItsHello) {
    auto echo = std::make_shared<net_tls_cases::EchoOwner>();
    auto listenOwner = std::make_shared<net_tls_cases::ListenOwner>(echo);
    auto listener = reactor->CreateTcpListenSock();
    const uint16_t port = net_test::UnusedTcpPort();
    Network::TcpListenSockInfo info;
    info.BindAddr = net_test::Loopback(port);
    info.Secure = true;
    info.ListenSockManager = listenOwner;
    ASSERT_TRUE(listener->Open(info).IsOk());

    // A plain socket that completes the TCP connection and then sends nothing, so the listener
    // waits for a handshake that does not begin.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const Network::SockAddr target = net_test::Loopback(port);
    // The address object converts to a pointer into itself, so it must be a named variable that
    // outlives the connect call.
    const sockaddr_in* addr = target;
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(addr), sizeof(sockaddr_in)), 0);
    const auto start = std::chrono::steady_clock::now();
    // ReadAll may wait 6000 ms, longer than the upper bound of 5500 below. An elapsed time under
    // that bound therefore means that the listener closed the connection, not that the reading
    // gave up.
    EXPECT_EQ(net_test::ReadAll(fd, 1024, 6000), "");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(2500));
    EXPECT_LT(elapsed, std::chrono::milliseconds(5500));
    // A connection that fails its handshake is not shown to the listener's owner.
    EXPECT_EQ(listenOwner->accepts.load(), 0);
    ::close(fd);
    listener->Close();
}

TEST(NetTlsFiles, PrivateKeyReadableByOthersIsRefused) {
    if (!net_tls_test::HaveOpenssl())
        GTEST_SKIP() << "no openssl command";
    // Makes its own certificates instead of using the suite's, because it loosens the mode of a
    // key that the other tests need to load.
    net_tls_test::TlsFiles files;
    ASSERT_TRUE(files.Ok());
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(ctx, nullptr);
    const std::string cert = files.Path("server.pem");
    const std::string key = files.Path("server.key");
    // The good pair goes first: it shows that the refusals below come from the changed key or mode
    // and not from the files as made.
    ErrInfo ok = Network::OpenSSLSessionImpl::LoadCertificates(ctx, cert, key);
    EXPECT_TRUE(ok.IsOk()) << ok.GetErrorText().c_str();

    ErrInfo mismatch = Network::OpenSSLSessionImpl::LoadCertificates(ctx, cert, files.Path("self.key"));
    // OpenSSL already compares the key with the certificate while loading it.
    EXPECT_NE(net_test::FirstLine(mismatch).find(L"failed to load"), std::wstring::npos);
    mismatch.Silent();

    // Adds read permission for group and others to a key made with mode 600. The contents stay the
    // same, so the mode alone can cause the refusal.
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    ErrInfo open = Network::OpenSSLSessionImpl::LoadCertificates(ctx, cert, key);
    EXPECT_NE(net_test::FirstLine(open).find(L"is readable by group or others"), std::wstring::npos);
    open.Silent();
    SSL_CTX_free(ctx);

    // Code 0 gives no flag, and the other codes tried give one bit each, up to the highest of the
    // 32.
    EXPECT_EQ(Network::CertProblemFlag(0), 0u);
    EXPECT_EQ(Network::CertProblemFlag(20), 0x2u);
    EXPECT_EQ(Network::CertProblemFlag(10), 0x4u);
    EXPECT_EQ(Network::CertProblemFlag(62), 0x80000000u);
}

// The client's security level is lowered because it might otherwise refuse the old protocol by
// itself, and then no alert from the listener would be there to find.
TEST_F(NetTlsTest, ListenerRefusesTlsOlderThanOnePointTwoWithAnAlert) {
    auto echo = std::make_shared<net_tls_cases::EchoOwner>();
    auto listenOwner = std::make_shared<net_tls_cases::ListenOwner>(echo);
    auto listener = reactor->CreateTcpListenSock();
    const uint16_t port = net_test::UnusedTcpPort();
    Network::TcpListenSockInfo info;
    info.BindAddr = net_test::Loopback(port);
    info.Secure = true;
    info.ListenSockManager = listenOwner;
    ASSERT_TRUE(listener->Open(info).IsOk());

    // The client is allowed the old protocol; our side is not.
    ChildProcess client("echo | timeout 10 openssl s_client -tls1_1 -cipher 'DEFAULT:@SECLEVEL=0' -connect 127.0.0.1:" +
                        std::to_string(port) + " >/dev/null 2>'" + files->Path("old_client.err") + "'");
    // The protocol alert itself shows the refusal came at once: a handshake left to time out
    // ends without one.
    EXPECT_TRUE(PollUntil([&] { return net_tls_test::ReadFile(files->Path("old_client.err")).find("alert protocol version") !=
                                       std::string::npos; },
                          10000))
        << net_tls_test::ReadFile(files->Path("old_client.err"));
    // Looked at after the alert has come, when the handshake has already failed, so the count
    // cannot be read too early.
    EXPECT_EQ(listenOwner->accepts.load(), 0);
    listener->Close();
}
