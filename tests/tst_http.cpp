#include "CliRun.h"
#include "LocalPorts.h"
#include "ScriptedServer.h"
#include "StderrCapture.h"
#include "core/net/HttpClient.h"
#include "core/net/ResultCode.h"

#include <QtTest>

using Step = ScriptedServer::Step;
using Script = ScriptedServer::Script;
using Site = QMap<QByteArray, QByteArray>;

Q_DECLARE_METATYPE(ScriptedServer::Step)

namespace {

// Rows that wait for a time-out use the short one; every other request gets
// one that a loaded sanitizer build cannot reach.
constexpr int TimeoutMs = 300;
constexpr int SuccessTimeoutMs = 20000;

// Each host of a site is this server; "@PORT@" in a script stands for its port.
QByteArray withPort(QByteArray text, quint16 port)
{
    return text.replace("@PORT@", QByteArray::number(port));
}

Script withPort(Script script, quint16 port)
{
    for (Step &step : script)
        step.bytes = withPort(step.bytes, port);
    return script;
}

QByteArray redirect(const QByteArray &location)
{
    return "HTTP/1.0 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

std::unique_ptr<HttpClient> makeClient(int timeoutMs = SuccessTimeoutMs)
{
    auto client = std::make_unique<HttpClient>();
    client->setTimeout(timeoutMs);
    return client;
}

} // namespace

class tst_Http : public QObject
{
    Q_OBJECT

private slots:
    void splitUrl_data();
    void splitUrl();
    void requestBytes_data();
    void requestBytes();
    void response_data();
    void response();
    void bodyLargerThanBuffer();
    void redirects_data();
    void redirects();
    void refused_data();
    void refused();
    void receiveBeforeRequest();
    void reasons_data();
    void reasons();
    void pages_data();
    void pages();
    void referer_data();
    void referer();
    void pageDeadline_data();
    void pageDeadline();
    void cliGet_data();
    void cliGet();
};

void tst_Http::splitUrl_data()
{
    QTest::addColumn<QByteArray>("previousHost");
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("path");

    QTest::newRow("new host") << QByteArray("a.example") << QByteArray("http://b.example/x?q=1")
                              << 0 << QByteArray("b.example") << QByteArray("/x?q=1");
    QTest::newRow("same host") << QByteArray("a.example") << QByteArray("http://a.example/y") << 1
                               << QByteArray("a.example") << QByteArray("/y");
    QTest::newRow("host case differs") << QByteArray("a.example") << QByteArray("http://A.example/")
                                       << 0 << QByteArray("A.example") << QByteArray("/");
    QTest::newRow("lone slash") << QByteArray() << QByteArray("http://a.example/") << 0
                                << QByteArray("a.example") << QByteArray("/");
    QTest::newRow("port stays in host") << QByteArray() << QByteArray("http://a.example:8080/v/1")
                                        << 0 << QByteArray("a.example:8080") << QByteArray("/v/1");
    QTest::newRow("no double slash") << QByteArray("a.example") << QByteArray("a.example/x") << -1
                                     << QByteArray("a.example") << QByteArray("unset");
    QTest::newRow("ends after host") << QByteArray("a.example") << QByteArray("http://b.example")
                                     << -1 << QByteArray("a.example") << QByteArray("unset");
}

void tst_Http::splitUrl()
{
    QFETCH(QByteArray, previousHost);
    QFETCH(QByteArray, url);
    QFETCH(int, result);
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, path);

    RequestHeaders headers;
    headers.setValue(RequestHeaders::Host, previousHost);
    QByteArray splitPath = "unset";
    QCOMPARE(headers.splitUrl(url, &splitPath), result);
    QCOMPARE(headers.value(RequestHeaders::Host), host);
    QCOMPARE(splitPath, path);
}

void tst_Http::requestBytes_data()
{
    QTest::addColumn<QByteArray>("proxy");
    QTest::addColumn<QByteArray>("userAgent");
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArray>("request");

    const QByteArray tail = "Connection: close\r\n\r\n";
    QTest::newRow("direct, explicit port")
        << QByteArray() << QByteArray("Agent/1.0") << QByteArray("http://127.0.0.1:@PORT@/v/p?q=1")
        << "GET /v/p?q=1 HTTP/1.0\r\nAccept: */*\r\nAccept-Language: ja\r\n"
           "User-Agent: Agent/1.0\r\nHost: 127.0.0.1:@PORT@\r\n" +
               tail;
    QTest::newRow("one-character agent not sent")
        << QByteArray() << QByteArray("A") << QByteArray("http://127.0.0.1:@PORT@/")
        << "GET / HTTP/1.0\r\nAccept: */*\r\nAccept-Language: ja\r\n"
           "Host: 127.0.0.1:@PORT@\r\n" +
               tail;
    QTest::newRow("proxy by address")
        << QByteArray("127.0.0.1") << QByteArray("Agent/1.0")
        << QByteArray("http://videos.example/watch?v=1")
        << "GET http://videos.example/watch?v=1 HTTP/1.0\r\nAccept: */*\r\n"
           "Accept-Language: ja\r\nUser-Agent: Agent/1.0\r\nHost: videos.example\r\n" +
               tail;
    QTest::newRow("proxy by name")
        << QByteArray("localhost") << QByteArray() << QByteArray("http://videos.example:81/a")
        << "GET http://videos.example:81/a HTTP/1.0\r\nAccept: */*\r\nAccept-Language: ja\r\n"
           "Host: videos.example:81\r\n" +
               tail;
}

void tst_Http::requestBytes()
{
    QFETCH(QByteArray, proxy);
    QFETCH(QByteArray, userAgent);
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, request);

    ScriptedServer server;
    server.setFallback(ScriptedServer::reply(200, "ok"));
    QVERIFY(server.start());
    auto client = makeClient();
    client->setUserAgent(userAgent);
    if (!proxy.isEmpty())
        client->setProxy(proxy, server.port());

    QCOMPARE(client->get(withPort(url, server.port())), 2);
    QCOMPARE(server.requests(), QList<QByteArray>{withPort(request, server.port())});
}

void tst_Http::response_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<bool>("binary");
    QTest::addColumn<int>("getResult");
    QTest::addColumn<int>("lastCode");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<int>("status");

    const QByteArray ok = "HTTP/1.0 200 OK\r\n";
    const QByteArray page = "<html><body>hits</body></html>";
    auto sendStall = [](const QByteArray &bytes) {
        return Script{Step::send(bytes), Step::stall()};
    };
    auto sendClose = [](const QByteArray &bytes) {
        return Script{Step::send(bytes), Step::close()};
    };
    // The body arrives only after get() has returned.
    auto later = [&](const QByteArray &body, const Step &end) {
        return Script{Step::send(ok + "\r\n"), Step::await(), Step::send(body), end};
    };

    QTest::newRow("body with the header")
        << sendStall(ok + "Content-Length: 5\r\n\r\nhello") << false << 5 << 2
        << QByteArray("hello") << qint64(5) << 200;
    QTest::newRow("header in pieces")
        << Script{Step::send("HTTP/1.0 200 OK\r\nContent-Le"), Step::pause(20),
                  Step::send("ngth: 2\r\n\r\nok"), Step::stall()}
        << false << 2 << 2 << QByteArray("ok") << qint64(2) << 200;
    QTest::newRow("lf-only header") << sendStall("HTTP/1.0 200 OK\nContent-Length: 3\n\nabc")
                                    << false << 3 << 2 << QByteArray("abc") << qint64(3) << 200;
    QTest::newRow("crlf pair inside the body after an lf-only header")
        << sendStall("HTTP/1.0 200 OK\nContent-Length: 8\n\nab\r\n\r\ncd") << false << 8 << 2
        << QByteArray("ab\r\n\r\ncd") << qint64(8) << 200;
    QTest::newRow("empty body") << sendStall(ok + "Content-Length: 0\r\n\r\n") << false << 0 << 2
                                << QByteArray() << qint64(0) << 200;
    QTest::newRow("names in any case, blanks after the colon")
        << sendStall("HTTP/1.1 200 OK\r\nCONTENT-length:  \t4 \r\n\r\nbody") << false << 4 << 2
        << QByteArray("body") << qint64(4) << 200;
    QTest::newRow("content-location is no redirect")
        << sendStall(ok + "Content-Location: http://elsewhere.example/x\r\n"
                          "Content-Length: 2\r\n\r\nok")
        << false << 2 << 2 << QByteArray("ok") << qint64(2) << 200;
    // A length that cannot be trusted fails the answer: read as "no
    // length", a body cut short would pass for a whole one.
    const int malformed = ResultCode::MalformedAnswer;
    QTest::newRow("length that is no number")
        << sendClose(ok + "Content-Length: 12abc\r\n\r\nxyz") << false << malformed << malformed
        << QByteArray() << qint64(-1) << 200;
    QTest::newRow("negative length") << sendClose(ok + "Content-Length: -5\r\n\r\nxyz") << false
                                     << malformed << malformed << QByteArray() << qint64(-1) << 200;
    QTest::newRow("empty length") << sendClose(ok + "Content-Length: \r\n\r\nxyz") << false
                                  << malformed << malformed << QByteArray() << qint64(-1) << 200;
    QTest::newRow("length beyond 64 bits")
        << sendClose(ok + "Content-Length: 9223372036854775808\r\n\r\nxyz") << false << malformed
        << malformed << QByteArray() << qint64(-1) << 200;
    QTest::newRow("two different lengths")
        << sendClose(ok + "Content-Length: 3\r\nContent-Length: 30\r\n\r\nxyz") << false
        << malformed << malformed << QByteArray() << qint64(-1) << 200;
    QTest::newRow("list of different lengths")
        << sendClose(ok + "Content-Length: 3, 4\r\n\r\nxyz") << false << malformed << malformed
        << QByteArray() << qint64(-1) << 200;
    QTest::newRow("two equal lengths")
        << sendStall(ok + "Content-Length: 3\r\ncontent-length: 3, 3\r\n\r\nxyz") << false << 3 << 2
        << QByteArray("xyz") << qint64(3) << 200;
    QTest::newRow("length beyond 32 bits")
        << sendClose(ok + "Content-Length: 5000000000\r\n\r\nabc") << false << 3 << -25
        << QByteArray("abc") << qint64(5000000000) << 200;
    QTest::newRow("largest length")
        << sendClose(ok + "Content-Length: 9223372036854775807\r\n\r\nabc") << false << 3 << -25
        << QByteArray("abc") << qint64(9223372036854775807) << 200;
    QTest::newRow("bytes beyond the length with the header")
        << sendStall(ok + "Content-Length: 3\r\n\r\nabcdef") << true << 3 << 2 << QByteArray("abc")
        << qint64(3) << 200;
    QTest::newRow("bytes beyond the length later")
        << Script{Step::send(ok + "Content-Length: 5\r\n\r\nab"), Step::await(),
                  Step::send("cdefgh"), Step::stall()}
        << true << 2 << 2 << QByteArray("abcde") << qint64(5) << 200;

    // Chunked bodies arrive without their framing, however the bytes are cut.
    const QByteArray chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    QTest::newRow("chunked with the header")
        << sendStall(chunked + "5\r\nhello\r\n6;name=\"x\"\r\n world\r\n0\r\nX-Sum: 1\r\n\r\n")
        << true << 11 << 2 << QByteArray("hello world") << qint64(11) << 200;
    QTest::newRow("chunked in pieces")
        << Script{Step::send(chunked),    Step::await(),   Step::send("A"),        Step::pause(20),
                  Step::send("\r\n0123"), Step::pause(20), Step::send("456789\r"), Step::pause(20),
                  Step::send("\n0\r"),    Step::pause(20), Step::send("\n\r\n"),   Step::stall()}
        << true << 0 << 2 << QByteArray("0123456789") << qint64(10) << 200;
    QTest::newRow("chunked, lf-only lines, capitals, blanks after the size")
        << sendStall(ok + "transfer-encoding: Chunked\r\n\r\n5 \nhello\nA\n0123456789\n0\n\n")
        << true << 15 << 2 << QByteArray("hello0123456789") << qint64(15) << 200;
    QTest::newRow("chunked wins over a length")
        << sendStall(ok + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5\r\nhello\r\n0\r\n\r\n")
        << true << 5 << 2 << QByteArray("hello") << qint64(5) << 200;
    QTest::newRow("bytes after the last chunk dropped")
        << sendStall(chunked + "2\r\nok\r\n0\r\n\r\nHTTP/1.0 200 OK\r\n\r\nsmuggled") << true << 2
        << 2 << QByteArray("ok") << qint64(2) << 200;
    QTest::newRow("closing tag does not end chunks")
        << Script{Step::send(chunked + "7\r\n</html>\r\n"), Step::await(),
                  Step::send("3\r\nabc\r\n0\r\n\r\n"), Step::stall()}
        << false << 7 << 2 << QByteArray("</html>abc") << qint64(10) << 200;
    QTest::newRow("chunked, closed where only the trailer end is missing")
        << sendClose(chunked + "2\r\nok\r\n0\r\n") << true << 2 << 2 << QByteArray("ok")
        << qint64(2) << 200;
    QTest::newRow("chunked stream cut inside a chunk")
        << sendClose(chunked + "5\r\nhel") << true << 3 << -25 << QByteArray("hel") << qint64(-1)
        << 200;
    QTest::newRow("chunked stream cut before the last chunk")
        << sendClose(chunked + "5\r\nhello\r\n") << true << 5 << -25 << QByteArray("hello")
        << qint64(-1) << 200;
    QTest::newRow("chunk size not hex")
        << sendStall(chunked + "zz\r\nhello\r\n") << true << malformed << malformed << QByteArray()
        << qint64(-1) << 200;
    QTest::newRow("chunk size missing") << sendStall(chunked + "\r\nhello\r\n") << true << malformed
                                        << malformed << QByteArray() << qint64(-1) << 200;
    QTest::newRow("chunk size beyond 60 bits")
        << sendStall(chunked + "1000000000000000\r\nx") << true << malformed << malformed
        << QByteArray() << qint64(-1) << 200;
    QTest::newRow("chunk longer than its size, later")
        << Script{Step::send(chunked), Step::await(), Step::send("3\r\nhello\r\n0\r\n\r\n"),
                  Step::stall()}
        << true << 0 << malformed << QByteArray("hel") << qint64(-1) << 200;
    QTest::newRow("endless chunk extension")
        << sendStall(chunked + "5;" + QByteArray(8000, 'x')) << true << malformed << malformed
        << QByteArray() << qint64(-1) << 200;
    QTest::newRow("transfer coding not served")
        << sendStall(ok + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n") << true
        << malformed << malformed << QByteArray() << qint64(-1) << 200;
    QTest::newRow("closing tag ends a page")
        << later(page, Step::stall()) << false << 0 << 2 << page << qint64(page.size()) << 200;
    QTest::newRow("closing tag with the header, server stalls: first receive ends the page")
        << sendStall(ok + "\r\n" + page) << false << int(page.size()) << 2 << page
        << qint64(page.size()) << 200;
    QTest::newRow("closing tag in capitals")
        << later("<HTML>x</HTML>", Step::stall()) << false << 0 << 2 << QByteArray("<HTML>x</HTML>")
        << qint64(14) << 200;
    QTest::newRow("closing tag in mixed case is not one")
        << later("<html>x</Html>", Step::stall()) << false << 0 << -25
        << QByteArray("<html>x</Html>") << qint64(-1) << 200;
    QTest::newRow("closing tag in binary mode")
        << later(page, Step::stall()) << true << 0 << -25 << page << qint64(-1) << 200;
    QTest::newRow("close ends a body without length")
        << later("abc", Step::close()) << true << 0 << 2 << QByteArray("abc") << qint64(3) << 200;
    QTest::newRow("stalled body") << later("abcde", Step::stall()) << true << 0 << -25
                                  << QByteArray("abcde") << qint64(-1) << 200;
    QTest::newRow("body cut short of its length")
        << sendClose(ok + "Content-Length: 10\r\n\r\nabcde") << true << 5 << -25
        << QByteArray("abcde") << qint64(10) << 200;
    QTest::newRow("stalled before its length")
        << sendStall(ok + "Content-Length: 10\r\n\r\nabcde") << true << 5 << -25
        << QByteArray("abcde") << qint64(10) << 200;
    QTest::newRow("404 with a body") << ScriptedServer::reply(404, "missing") << false << 7 << 2
                                     << QByteArray("missing") << qint64(7) << 404;
    QTest::newRow("no status line")
        << sendClose("garbage\r\n\r\nxy") << false << 2 << 2 << QByteArray("xy") << qint64(2) << 0;
    QTest::newRow("no answer") << Script{Step::stall()} << false << -4 << -4 << QByteArray()
                               << qint64(0) << 0;
    QTest::newRow("closed before the header end")
        << sendClose(ok + "Content-Length: 3\r\n") << false << -4 << -4 << QByteArray() << qint64(0)
        << 0;
    QTest::newRow("header larger than the buffer")
        << sendStall(ok + "X-Filler: " + QByteArray(200 * 1024, 'f') + "\r\n\r\nbody") << false
        << -7 << -7 << QByteArray() << qint64(0) << 0;
}

void tst_Http::response()
{
    QFETCH(Script, script);
    QFETCH(bool, binary);
    QFETCH(int, getResult);
    QFETCH(int, lastCode);
    QFETCH(QByteArray, body);
    QFETCH(qint64, length);
    QFETCH(int, status);

    ScriptedServer server;
    server.addResponse(script);
    QVERIFY(server.start());
    auto client = makeClient(getResult == ResultCode::NoHeader ? TimeoutMs : SuccessTimeoutMs);
    client->setBinaryMode(binary);

    int code = client->get(server.url("/page"));
    QCOMPARE(code, getResult);
    // A body that stalls ends at the short time-out, a sound one never meets it.
    if (lastCode == ResultCode::BodyStopped)
        client->setTimeout(TimeoutMs);
    QCOMPARE(client->data()[client->bufferedBytes()], '\0');
    server.proceed();
    QByteArray received = client->view().toByteArray();
    client->clearBuffer();
    for (int step = 0; code >= 0 && step < 1000; ++step) {
        code = client->receive();
        QCOMPARE(client->data()[client->bufferedBytes()], '\0');
        received += client->view().toByteArray();
        client->clearBuffer();
        if (code != ResultCode::ReceiveAgain)
            break;
    }
    QCOMPARE(code, lastCode);
    QCOMPARE(received, body);
    QCOMPARE(client->contentLength(), length);
    if (getResult >= 0)
        QCOMPARE(client->receivedBytes(), qint64(body.size()));
    QCOMPARE(client->statusCode(), status);
    // A finished body stays finished.
    if (code == ResultCode::BodyComplete)
        QCOMPARE(client->receive(), int(ResultCode::BodyComplete));
}

void tst_Http::bodyLargerThanBuffer()
{
    QByteArray body(300000, '\0');
    for (qsizetype i = 0; i < body.size(); ++i)
        body[i] = char(i * 7 % 251);
    ScriptedServer server;
    server.addResponse(ScriptedServer::reply(200, body));
    QVERIFY(server.start());
    auto client = makeClient();
    client->setBinaryMode(true);

    QVERIFY(client->get(server.url()) >= 0);
    int code = ResultCode::ReceiveAgain;
    for (int step = 0; code == ResultCode::ReceiveAgain && step < 1000; ++step)
        code = client->receive();
    QCOMPARE(code, int(ResultCode::BufferFull));
    QCOMPARE(client->bufferedBytes(), HttpClient::Capacity);
    QCOMPARE(client->data()[HttpClient::Capacity], '\0');
    QCOMPARE(client->receive(), int(ResultCode::BufferFull)); // nothing more until drained

    QByteArray received = client->view().toByteArray();
    client->clearBuffer();
    for (int step = 0; step < 1000; ++step) {
        code = client->receive();
        received += client->view().toByteArray();
        client->clearBuffer();
        if (code != ResultCode::ReceiveAgain)
            break;
    }
    QCOMPARE(code, int(ResultCode::BodyComplete));
    QCOMPARE(client->receivedBytes(), qint64(body.size()));
    QVERIFY(received == body);
}

void tst_Http::redirects_data()
{
    QTest::addColumn<Site>("site");
    QTest::addColumn<bool>("viaProxy");
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("finalUrl");
    QTest::addColumn<QByteArrayList>("targets");

    const QByteArray done = "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\ndone";
    const QByteArray origin = "http://127.0.0.1:@PORT@";

    QTest::newRow("absolute chain")
        << Site{{"/a", redirect(origin + "/b")},
                {"/b", "HTTP/1.0 301 Moved\r\nLocation: " + origin + "/c\r\n\r\nmoved"},
                {"/c", done}}
        << false << origin + "/a" << 4 << origin + "/c" << QByteArrayList{"/a", "/b", "/c"};
    QTest::newRow("absolute path")
        << Site{{"/d/a", redirect("/e/b?x=1")}, {"/e/b?x=1", done}} << false << origin + "/d/a" << 4
        << origin + "/e/b?x=1" << QByteArrayList{"/d/a", "/e/b?x=1"};
    QTest::newRow("relative path")
        << Site{{"/d/a?q=2", redirect("b")}, {"/d/b", done}} << false << origin + "/d/a?q=2" << 4
        << origin + "/d/b" << QByteArrayList{"/d/a?q=2", "/d/b"};
    QTest::newRow("dot segments") << Site{{"/d/e/a", redirect("../b#top")}, {"/d/b", done}} << false
                                  << origin + "/d/e/a" << 4 << origin + "/d/b"
                                  << QByteArrayList{"/d/e/a", "/d/b"};
    QTest::newRow("network path") << Site{{"/a", redirect("//127.0.0.1:@PORT@/n")}, {"/n", done}}
                                  << false << origin + "/a" << 4 << origin + "/n"
                                  << QByteArrayList{"/a", "/n"};
    QTest::newRow("lower-case header name")
        << Site{{"/a", "HTTP/1.0 302 Found\r\nlocation:/b\r\n\r\n"}, {"/b", done}} << false
        << origin + "/a" << 4 << origin + "/b" << QByteArrayList{"/a", "/b"};
    QTest::newRow("relative through a proxy")
        << Site{{"/d/a", redirect("b")}, {"/d/b", done}} << true
        << QByteArray("http://videos.example/d/a") << 4 << QByteArray("http://videos.example/d/b")
        << QByteArrayList{"http://videos.example/d/a", "http://videos.example/d/b"};
    QTest::newRow("to a scheme not served")
        << Site{{"/a", redirect("ftp://127.0.0.1:@PORT@/s")}} << false << origin + "/a" << -1
        << QByteArray("ftp://127.0.0.1:@PORT@/s") << QByteArrayList{"/a"};
    // A proxy would fetch any scheme it is handed.
    for (const char *scheme : {"ftp", "file", "gopher", "data"}) {
        const QByteArray target = QByteArray(scheme) + "://videos.example/s";
        QTest::addRow("to %s through a proxy", scheme)
            << Site{{"/a", redirect(target)}} << true << QByteArray("http://videos.example/a") << -1
            << target << QByteArrayList{"http://videos.example/a"};
    }

    // Twenty redirects are followed; a twenty-first ends the chain.
    Site chain;
    QByteArrayList hops;
    for (int i = 0; i <= HttpClient::MaxRedirects; ++i) {
        const QByteArray path = "/r" + QByteArray::number(i);
        chain.insert(path, redirect("/r" + QByteArray::number(i + 1)));
        hops << path;
    }
    Site longest = chain;
    longest.insert(hops.last(), done);
    QTest::newRow("longest chain followed")
        << longest << false << origin + "/r0" << 4 << origin + hops.last() << hops;
    QTest::newRow("chain too long")
        << chain << false << origin + "/r0" << -6 << origin + hops.last() << hops;
    QByteArrayList loop;
    for (int i = 0; i <= HttpClient::MaxRedirects; ++i)
        loop << "/loop";
    QTest::newRow("loop") << Site{{"/loop", redirect("/loop")}} << false << origin + "/loop" << -6
                          << origin + "/loop" << loop;
}

void tst_Http::redirects()
{
    QFETCH(Site, site);
    QFETCH(bool, viaProxy);
    QFETCH(QByteArray, url);
    QFETCH(int, result);
    QFETCH(QByteArray, finalUrl);
    QFETCH(QByteArrayList, targets);

    ScriptedServer server;
    QVERIFY(server.start());
    for (auto it = site.cbegin(); it != site.cend(); ++it)
        server.setRoute(it.key(), withPort({Step::send(it.value()), Step::close()}, server.port()));
    auto client = makeClient();
    if (viaProxy)
        client->setProxy("127.0.0.1", server.port());

    QCOMPARE(client->get(withPort(url, server.port())), result);
    QCOMPARE(client->url(), withPort(finalUrl, server.port()));
    QByteArrayList sent;
    for (const QByteArray &request : server.requests())
        sent << ScriptedServer::target(request);
    QCOMPARE(sent, targets);
    if (result >= 0) {
        QCOMPARE(client->view(), "done");
        QCOMPARE(client->statusCode(), 200);
    }
}

void tst_Http::refused_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<bool>("viaProxy");
    QTest::addColumn<int>("result");

    QTest::newRow("no double slash") << QByteArray("127.0.0.1:@PORT@/x") << false << -1;
    QTest::newRow("nothing after the host") << QByteArray("http://127.0.0.1:@PORT@") << false << -1;
    QTest::newRow("scheme not served") << QByteArray("ftp://127.0.0.1:@PORT@/x") << false << -1;
    QTest::newRow("scheme not served through a proxy")
        << QByteArray("gopher://videos.example/x") << true << -1;
    QTest::newRow("no scheme through a proxy") << QByteArray("videos.example/a") << true << -1;
    QTest::newRow("port out of range") << QByteArray("http://127.0.0.1:99999/x") << false << -1;
    QTest::newRow("port not a number") << QByteArray("http://127.0.0.1:8o/x") << false << -1;
    QTest::newRow("empty host") << QByteArray("http:///x") << false << -1;
    QTest::newRow("line break") << QByteArray("http://127.0.0.1:@PORT@/a\r\nX-Evil: 1") << false
                                << -1;
    QTest::newRow("line break through a proxy")
        << QByteArray("http://videos.example/a\nX-Evil: 1") << true << -1;
    QTest::newRow("tab") << QByteArray("http://127.0.0.1:@PORT@/a\tb") << false << -1;
    QTest::newRow("delete byte") << QByteArray("http://127.0.0.1:@PORT@/a\x7f") << false << -1;
    QTest::newRow("nobody listening") << QByteArray("http://127.0.0.1:@CLOSED@/x") << false << -2;
    QTest::newRow("proxy not listening") << QByteArray("http://videos.example/x") << true << -2;
}

void tst_Http::refused()
{
    QFETCH(QByteArray, url);
    QFETCH(bool, viaProxy);
    QFETCH(int, result);

    ScriptedServer server;
    server.setFallback(ScriptedServer::reply(200, "ok"));
    QVERIFY(server.start());
    const QByteArray closed = QByteArray::number(LocalPorts::freePort()); // nobody listens there
    auto client = makeClient();
    if (viaProxy)
        client->setProxy("127.0.0.1", result == -2 ? closed.toInt() : server.port());

    QCOMPARE(client->get(withPort(url, server.port()).replace("@CLOSED@", closed)), result);
    QCOMPARE(server.connectionCount(), 0);
    QCOMPARE(client->receive(), int(ResultCode::NoConnection));

    // The client stays usable.
    client->setProxy(QByteArray(), 0);
    QCOMPARE(client->get(server.url("/next")), 2);
    QCOMPARE(client->view(), "ok");
}

void tst_Http::receiveBeforeRequest()
{
    HttpClient client;
    QCOMPARE(client.receive(), int(ResultCode::NoConnection));
    QCOMPARE(client.bufferedBytes(), 0);
    QCOMPARE(client.data()[0], '\0');
}

void tst_Http::reasons_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<int>("rule");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("reason");

    const QByteArray ok = "HTTP/1.0 200 OK\r\n";
    auto sendClose = [](const QByteArray &bytes) {
        return Script{Step::send(bytes), Step::close()};
    };
    QTest::newRow("complete") << ScriptedServer::reply(200, "page") << int(HttpClient::AnyStatus)
                              << 2 << QByteArray();
    QTest::newRow("404 read as a page")
        << ScriptedServer::reply(404, "missing") << int(HttpClient::AnyStatus) << 2 << QByteArray();
    QTest::newRow("404 where success is required")
        << ScriptedServer::reply(404, "missing") << int(HttpClient::RequireSuccess)
        << int(ResultCode::HttpStatus) << QByteArray("HTTP status 404");
    QTest::newRow("malformed length")
        << sendClose(ok + "Content-Length: 12abc\r\n\r\nx") << int(HttpClient::AnyStatus)
        << int(ResultCode::MalformedAnswer) << QByteArray("malformed Content-Length: 12abc");
    QTest::newRow("hostile length shown short and on one line")
        << sendClose(ok + "Content-Length: 1\r" + QByteArray(100, 'x') + "\r\n\r\nx")
        << int(HttpClient::AnyStatus) << int(ResultCode::MalformedAnswer)
        << "malformed Content-Length: 1?" + QByteArray(38, 'x') + "...";
    QTest::newRow("two lengths") << sendClose(ok +
                                              "Content-Length: 1\r\nContent-Length: 2\r\n\r\nx")
                                 << int(HttpClient::AnyStatus) << int(ResultCode::MalformedAnswer)
                                 << QByteArray("two different Content-Length values: 1 and 2");
    QTest::newRow("bad chunk") << sendClose(ok + "Transfer-Encoding: chunked\r\n\r\nq\r\n")
                               << int(HttpClient::AnyStatus) << int(ResultCode::MalformedAnswer)
                               << QByteArray("malformed chunked body: no chunk size");
    QTest::newRow("cut short") << sendClose(ok + "Content-Length: 10\r\n\r\nabcde")
                               << int(HttpClient::AnyStatus) << int(ResultCode::BodyStopped)
                               << QByteArray("body cut short after 5 of 10 bytes");
    QTest::newRow("redirect to another scheme")
        << sendClose("HTTP/1.0 302 Found\r\nLocation: file:///etc/passwd\r\n\r\n")
        << int(HttpClient::AnyStatus) << int(ResultCode::MalformedUrl)
        << QByteArray("redirect to a scheme not served: file:///etc/passwd");
}

void tst_Http::reasons()
{
    QFETCH(Script, script);
    QFETCH(int, rule);
    QFETCH(int, result);
    QFETCH(QByteArray, reason);

    ScriptedServer server;
    server.addResponse(script);
    server.setFallback(ScriptedServer::reply(200, "next"));
    QVERIFY(server.start());
    auto client = makeClient();
    QByteArray page = "stale";
    QCOMPARE(client->fetchPage(server.url("/p"), &page, HttpClient::StatusRule(rule)), result);
    QCOMPARE(client->errorString(), reason);
    if (result == ResultCode::HttpStatus)
        QVERIFY(page.isEmpty());

    // The next request starts with no reason.
    QCOMPARE(client->fetchPage(server.url("/next"), &page), int(ResultCode::BodyComplete));
    QCOMPARE(page, "next");
    QCOMPARE(client->errorString(), QByteArray());
}

void tst_Http::pages_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<bool>("announced");
    QTest::addColumn<int>("result");
    QTest::addColumn<qsizetype>("kept");

    const qsizetype max = HttpClient::MaxPageBytes;
    QTest::newRow("larger than the body buffer") << qsizetype(3 * HttpClient::Capacity + 5) << true
                                                 << 2 << qsizetype(3 * HttpClient::Capacity + 5);
    QTest::newRow("exactly the limit, no length") << max << false << 2 << max;
    QTest::newRow("beyond the limit: cut") << max + 300000 << true << 1 << max;
}

void tst_Http::pages()
{
    QFETCH(qsizetype, size);
    QFETCH(bool, announced);
    QFETCH(int, result);
    QFETCH(qsizetype, kept);

    QByteArray body(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        body[i] = char('a' + i % 26);
    ScriptedServer server;
    if (announced)
        server.addResponse(ScriptedServer::reply(200, body));
    else
        server.addResponse({Step::send("HTTP/1.0 200 OK\r\n\r\n" + body), Step::close()});
    QVERIFY(server.start());
    auto client = makeClient();
    StderrCapture capture;
    QByteArray page;
    int steps = 0;
    QCOMPARE(client->fetchPage(server.url("/big"), &page, HttpClient::AnyStatus, [&] { ++steps; }),
             result);
    QCOMPARE(page.size(), kept);
    QVERIFY(page == body.left(kept));
    QCOMPARE(client->bufferedBytes(), 0);
    QVERIFY(steps > 1);
    const QByteArray cutLine = "page cut at " + QByteArray::number(HttpClient::MaxPageBytes) +
                               " bytes: " + server.url("/big") + '\n';
    QCOMPARE(capture.text().contains(cutLine), result == ResultCode::BufferFull);
}

void tst_Http::referer_data()
{
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArrayList>("sent"); // per request, empty for no line

    // Every host is the scripted server, reached as a proxy.
    const QByteArray page = "http://a.example/page";
    QTest::newRow("same origin: whole URL, no fragment")
        << QByteArray("http://a.example/list?q=1#top") << page
        << QByteArrayList{"http://a.example/list?q=1"};
    QTest::newRow("user and password dropped") << QByteArray("http://me:secret@a.example/list")
                                               << page << QByteArrayList{"http://a.example/list"};
    QTest::newRow("other host: origin only")
        << QByteArray("http://me:pw@other.example:8080/list?q=1#f") << page
        << QByteArrayList{"http://other.example:8080/"};
    QTest::newRow("other port: origin only")
        << QByteArray("http://a.example:81/list") << page << QByteArrayList{"http://a.example:81/"};
    QTest::newRow("host in other case is the same")
        << QByteArray("HTTP://A.Example/list") << page << QByteArrayList{"http://A.Example/list"};
    QTest::newRow("https page to http: none")
        << QByteArray("https://a.example/list") << page << QByteArrayList{""};
    QTest::newRow("not a web page: none")
        << QByteArray("javascript:alert(1)//a.example/") << page << QByteArrayList{""};
    QTest::newRow("none set") << QByteArray() << page << QByteArrayList{""};
    QTest::newRow("each redirect hop")
        << QByteArray("http://a.example/list") << QByteArray("http://a.example/hop")
        << QByteArrayList{"http://a.example/list", "http://a.example/"};
}

void tst_Http::referer()
{
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, url);
    QFETCH(QByteArrayList, sent);

    ScriptedServer server;
    server.setRoute("/hop", {Step::send(redirect("http://b.example/page")), Step::close()});
    server.setFallback(ScriptedServer::reply(200, "ok"));
    QVERIFY(server.start());
    auto client = makeClient();
    client->setProxy("127.0.0.1", server.port());
    client->headers().setValue(RequestHeaders::Referer, from);

    QCOMPARE(client->get(url), 2);
    QByteArrayList lines;
    for (const QByteArray &request : server.requests()) {
        const qsizetype start = request.indexOf("\r\nReferer: ");
        lines << (start < 0
                      ? QByteArray()
                      : request.mid(start + 11, request.indexOf('\r', start + 2) - start - 11));
    }
    QCOMPARE(lines, sent);
    // The slot keeps what the caller set.
    QCOMPARE(client->headers().value(RequestHeaders::Referer), from);
}

void tst_Http::pageDeadline_data()
{
    QTest::addColumn<bool>("page");
    QTest::addColumn<int>("result");

    QTest::newRow("a page ends at the deadline") << true << int(ResultCode::BodyStopped);
    QTest::newRow("a video body keeps coming") << false << int(ResultCode::BodyComplete);
}

void tst_Http::pageDeadline()
{
    QFETCH(bool, page);
    QFETCH(int, result);

    // Each byte comes well within the time-out, all of them take several
    // deadlines' worth.
    const int timeoutMs = 300;
    const int bytes = 60;
    Script script{
        Step::send("HTTP/1.0 200 OK\r\nContent-Length: " + QByteArray::number(bytes) + "\r\n\r\n")};
    for (int i = 0; i < bytes; ++i)
        script << Step::pause(60) << Step::send("x");
    ScriptedServer server;
    server.addResponse(script);
    QVERIFY(server.start());
    auto client = makeClient(timeoutMs);
    client->setBinaryMode(true);
    QElapsedTimer clock;
    clock.start();
    int code = 0;
    if (page) {
        QByteArray body;
        code = client->fetchPage(server.url(), &body);
        QVERIFY(body.size() < bytes);
        // Bounded by the deadline, not by a wait that never times out.
        QVERIFY(clock.elapsed() < HttpClient::DeadlineFactor * timeoutMs + 1000);
    } else {
        QVERIFY(client->get(server.url()) >= 0);
        do {
            code = client->receive();
            client->clearBuffer();
        } while (code == ResultCode::ReceiveAgain);
        QCOMPARE(client->receivedBytes(), qint64(bytes));
    }
    QCOMPARE(code, result);
}

void tst_Http::cliGet_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("statusLine");

    QTest::newRow("complete") << ScriptedServer::reply(200, "<html>video</html>") << 0
                              << QByteArray("<html>video</html>")
                              << QByteArray("status=200 length=18 received=18 code=2\n");
    QTest::newRow("error page") << ScriptedServer::reply(404, "missing") << 1
                                << QByteArray("missing")
                                << QByteArray("status=404 length=7 received=7 code=2\n");
    QTest::newRow("cut short")
        << Script{Step::send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabcde"), Step::close()}
        << 1 << QByteArray("abcde")
        << QByteArray("status=200 length=10 received=5 code=-25\n"
                      "zindle-cli: body cut short after 5 of 10 bytes\n");
}

void tst_Http::cliGet()
{
    QFETCH(Script, script);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, statusLine);

    ScriptedServer server;
    server.addResponse(script);
    QVERIFY(server.start());
    QTemporaryDir work;
    const CliRun::Result cli = CliRun::run(
        work.path(), {QStringLiteral("get"), QString::fromLatin1(server.url("/v.bin"))}, 30000);
    QVERIFY(cli.finished);
    QCOMPARE(cli.err, statusLine);
    QCOMPARE(cli.out, body);
    QCOMPARE(cli.exitCode, exitCode);
}

QTEST_GUILESS_MAIN(tst_Http)
#include "tst_http.moc"
