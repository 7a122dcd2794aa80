// Who may use the relay, end to end over loopback: the SOCKS5 methods by who the client is,
// logins of listed and unlisted clients, strangers outside the slots, the guessing limit with its
// time given, the guard on resolved addresses, and real clients, with credentials or listed.

#include "harness.h"

using namespace Qt::StringLiterals;
using namespace harness;

namespace {

constexpr int WaitMs = 20000;

QByteArray login(const QByteArray &name, const QByteArray &password)
{
    return char(1) + (char(name.size()) + name) + (char(password.size()) + password);
}

/// A CONNECT to 127.0.0.1:port after its greeting is done.
QByteArray connect5(quint16 port)
{
    return QByteArray::fromHex("050100017f000001") + char(port >> 8) + char(port);
}

struct Secured : Users, Proxy
{
    /// listed: 127.0.0.2 instead of 127.0.0.1 (whose clients are then strangers).
    explicit Secured(const QString &listed = u"127.0.0.2"_s, bool guarded = false)
    {
        allowed.removeAt(0);
        allowed.append(listed);
        relay.setAccess({ &logins, guarded ? &guard : nullptr });
    }
};

} // namespace

class tst_Access final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void logins_data()
    {
        QTest::addColumn<QString>("listed");
        QTest::addColumn<QByteArray>("sent"); // then the CONNECT request
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("line"); // in the log
        QTest::addColumn<bool>("served");
        const QByteArray two = "\x05\x01\x02"_ba;
        QTest::newRow("listed, offers 00")
            << u"127.0.0.1"_s << "\x05\x01\x00"_ba
            << "0500"_ba << u"Proxy [0] Connection Request from 127.0.0.1"_s << true;
        QTest::newRow("listed, 02 and a wrong password")
            << u"127.0.0.1"_s << two + login("alice", "x") << "05020100"_ba
            << u"Proxy [0] Request to 127.0.0.1:%1"_s << true;
        QTest::newRow("stranger, right password")
            << u"127.0.0.2"_s << two + login("alice", "right") << "05020100"_ba
            << u"Login by alice from 127.0.0.1"_s << true;
        QTest::newRow("stranger, wrong password")
            << u"127.0.0.2"_s << two + login("alice", "x") << "05020101"_ba
            << u"Login Failed for alice from 127.0.0.1"_s << false;
        QTest::newRow("stranger, no 02") << u"127.0.0.2"_s << "\x05\x01\x00"_ba
                                         << "05ff"_ba << QString() << false;
        QTest::newRow("stranger, login version 5")
            << u"127.0.0.2"_s << two + '\5' + login("alice", "right").sliced(1) << "0502"_ba
            << QString() << false;
        QTest::newRow("listed, 01 only") << u"127.0.0.1"_s << "\x05\x01\x01"_ba
                                         << "05ff"_ba << QString() << false;
        QTest::newRow("stranger, SOCKS4")
            << u"127.0.0.2"_s << request(1) << "005b000000000000"_ba << QString() << false;
    }
    void logins()
    {
        QFETCH(QString, listed);
        QFETCH(QByteArray, sent);
        QFETCH(QByteArray, reply);
        QFETCH(QString, line);
        QFETCH(bool, served);
        Secured proxy(listed);
        Destination to;
        Client c;
        QVERIFY(c.connectTo(proxy.port));
        c.socket->write(sent + (sent.startsWith('\x05') ? connect5(to.port()) : ""));
        if (served) {
            QTRY_COMPARE_WITH_TIMEOUT(to.peers.size(), size_t(1), WaitMs);
            QTRY_COMPARE(c.received.left(reply.size() / 2 + 2).toHex(), reply + "0500");
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(c.closed, WaitMs);
            QCOMPARE(c.received.toHex(), reply);
            QCOMPARE(proxy.relay.snapshot().totals.refused, 1u);
        }
        if (!line.isEmpty())
            QVERIFY2(proxy.log.contains(line.contains(u"%1"_s) ? line.arg(to.port()) : line),
                qPrintable(proxy.log.join(u'\n')));
        QVERIFY(!proxy.log.join(u'\n').contains(u"right"_s)); // never a password
        QVERIFY(to.peers.size() == size_t(served));
    }

    void strangersHoldNoSlot()
    {
        Secured proxy;
        Destination to;
        // Sixteen listed clients hold every slot; a stranger who logs in waits in line.
        std::vector<std::unique_ptr<Client>> listed;
        for (int i = 0; i < relay::Relay::SlotCount; ++i) {
            listed.push_back(std::make_unique<Client>());
            QVERIFY(listed.back()->connectTo(proxy.port, QHostAddress(u"127.0.0.2"_s)));
        }
        QTRY_COMPARE(proxy.relay.busySlots(), relay::Relay::SlotCount);
        Client stranger;
        QVERIFY(stranger.connectTo(proxy.port));
        stranger.socket->write("\x05\x01\x02"_ba + login("alice", "right") + connect5(to.port()));
        QTRY_COMPARE_WITH_TIMEOUT(proxy.relay.waitingCount(), 1, WaitMs);
        QCOMPARE(stranger.received.toHex(), "05020100"_ba);
        listed.front()->reset();
        QTRY_COMPARE_WITH_TIMEOUT(to.peers.size(), size_t(1), WaitMs);
        QTRY_COMPARE(stranger.received.mid(4, 2).toHex(), "0500"_ba);
        QCOMPARE(proxy.relay.snapshot().connections.front().user, "alice"_ba);
        listed.clear();

        // Silent strangers, up to the limit, take nothing from a listed client; more are closed.
        std::vector<std::unique_ptr<Client>> silent;
        for (int i = 0; i <= relay::Relay::MaxStrangers; ++i) {
            silent.push_back(std::make_unique<Client>());
            QVERIFY(silent.back()->connectTo(proxy.port));
        }
        QTRY_VERIFY(silent.back()->closed);
        QCOMPARE(proxy.relay.strangerCount(), relay::Relay::MaxStrangers);
        Client first;
        QVERIFY(first.connectTo(proxy.port, QHostAddress(u"127.0.0.2"_s)));
        first.socket->write("\x05\x01\x00"_ba + connect5(to.port()));
        QTRY_COMPARE(first.received.left(2).toHex(), "0500"_ba);
        // Out of time: closed.
        silent.clear();
        QTRY_COMPARE(proxy.relay.strangerCount(), 0);
        proxy.relay.setTimeouts({ .login = std::chrono::milliseconds(1) });
        Client late;
        QVERIFY(late.connectTo(proxy.port));
        QTRY_VERIFY(late.closed);
    }

    void guessingLimit()
    {
        Secured proxy;
        const auto attempt = [&proxy](const QByteArray &password) {
            Client c;
            if (!c.connectTo(proxy.port))
                return QByteArray("no connection");
            c.socket->write("\x05\x01\x02"_ba + login("alice", password));
            if (!QTest::qWaitFor([&c] { return c.received.size() >= 4; }, WaitMs))
                return QByteArray("no answer");
            return c.received.toHex();
        };
        for (int i = 0; i < 5; ++i)
            QCOMPARE(attempt("wrong"), "05020101"_ba);
        QCOMPARE(attempt("right"), "05020101"_ba);
        QCOMPARE(attempt("right"), "05020101"_ba);
        const QString blocked =
            u"Too many failed logins from 127.0.0.1: refused for the rest of the minute"_s;
        QCOMPARE(proxy.log.count(blocked), 1);
        proxy.now += acl::GuessingLimit::Window;
        QCOMPARE(attempt("right"), "05020100"_ba);
    }

    void guard_data()
    {
        QTest::addColumn<QByteArray>("req"); // %p: the destination's port
        QTest::addColumn<QString>("shown"); // the address refused
        QTest::addColumn<bool>("own"); // to the proxy's own port
        const QByteArray v4 = QByteArray::fromHex("7f000001");
        QTest::newRow("127.0.0.1") << socks5(0, v4, 1) << u"127.0.0.1"_s << false;
        QTest::newRow("localhost") << socks5(0, "localhost") << u"127.0.0.1"_s << false;
        QTest::newRow("SOCKS4a, 127.0.0.1 by name")
            << nameRequest(0, "127.0.0.1") << u"127.0.0.1"_s << false;
        QTest::newRow("the proxy's port") << socks5(0, v4, 1) << u"127.0.0.1"_s << true;
    }
    void guard()
    {
        QFETCH(QByteArray, req);
        QFETCH(QString, shown);
        QFETCH(bool, own);
        Secured proxy(u"127.0.0.1"_s, true);
        proxy.names.add(u"localhost"_s, { QHostAddress::LocalHost });
        Destination to;
        const quint16 port = own ? proxy.port : to.port();
        req[req.startsWith('\x04') ? 2 : req.size() - 2] = char(port >> 8);
        req[req.startsWith('\x04') ? 3 : req.size() - 1] = char(port);
        Client c;
        QVERIFY(c.connectTo(proxy.port));
        c.socket->write(req);
        QTRY_VERIFY_WITH_TIMEOUT(c.closed, WaitMs);
        QCOMPARE(c.received.toHex().mid(req.startsWith('\x04') ? 2 : 6, 2),
            req.startsWith('\x04') ? "5b"_ba : "02"_ba);
        const QString line = u"Proxy [0] Error: Connection not allowed: %1:%2 is this %3"_s.arg(
            shown, QString::number(port), own ? u"proxy"_s : u"computer"_s);
        QVERIFY2(proxy.log.contains(line), qPrintable(proxy.log.join(u'\n')));
        QVERIFY(to.peers.empty());
        QCOMPARE(proxy.relay.snapshot().totals.refused, 1u);
    }

    void realClients_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("pipeline"); // %1 proxy port, %2 service port
        QTest::newRow("curl socks4, listed")
            << u"curl"_s << u"curl -sS --max-time 30 --socks4 127.0.0.1:%1 http://127.0.0.1:%2/"_s;
        QTest::newRow("curl") << u"curl"_s
                              << u"curl -sS --max-time 30 -x socks5h://alice:right@127.0.0.1:%1 "
                                 "http://localhost:%2/"_s;
        QTest::newRow("PySocks")
            << u"/usr/bin/python3"_s // Debian's, which has PySocks
            << u"/usr/bin/python3 -c 'import socks,sys\n"
               "s=socks.socksocket(); "
               "s.set_proxy(socks.SOCKS5,\"127.0.0.1\",%1,True,\"alice\",\"right\")\n"
               "s.connect((\"127.0.0.1\",%2)); s.sendall(b\"GET / HTTP/1.0\\r\\n\\r\\n\")\n"
               "d=b\"\"\nwhile True:\n b=s.recv(65536)\n if not b: break\n d+=b\n"
               "sys.stdout.buffer.write(d)'"_s;
        QTest::newRow("proxychains4")
            << u"proxychains4"_s
            << u"c=$(mktemp) && printf 'strict_chain\\n[ProxyList]\\nsocks5 127.0.0.1 %1 alice "
               "right\\n' >$c && printf 'GET / HTTP/1.0\\r\\n\\r\\n' | proxychains4 -q -f $c "
               "ncat 127.0.0.1 %2; rm -f $c"_s;
    }
    void realClients()
    {
        QFETCH(QString, tool);
        QFETCH(QString, pipeline);
        if (tool.endsWith(u"python3"_s) && QProcess::execute(tool, { u"-c"_s, u"import socks"_s }))
            QSKIP("PySocks is not installed");
        const bool login = pipeline.contains(u"alice"_s);
        Secured proxy(login ? u"127.0.0.2"_s : u"127.0.0.1"_s);
        const QByteArray body = pattern(1 << 20, 5);
        ThreadServer http([&body](int fd) {
            QByteArray got;
            for (QByteArray more = "-"; !more.isEmpty() && !got.contains("\r\n\r\n");)
                got += more = readAll(fd, 1);
            writeAll(fd, "HTTP/1.0 200 OK\r\nContent-Length: 1048576\r\n\r\n" + body);
        });
        QByteArray out;
        const QString run = pipeline.arg(proxy.port).arg(http.port);
        if (!runPipeline(tool, run, out))
            QSKIP("the client is not installed");
        QVERIFY(out.endsWith(body));
        QCOMPARE(proxy.log.contains(u"Login by alice from 127.0.0.1"_s), login);
    }
};

QTEST_GUILESS_MAIN(tst_Access)
#include "tst_access.moc"
