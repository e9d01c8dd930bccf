// labels: net
// The bounds of one request to the update server, against a server that sends
// its body in timed bursts or as fast as the client takes it. The lowest rate
// counts every byte when it arrives, over a span that slides with the time:
// bytes that came after the last progress report count, a byte short of the
// rate by the end of a span ends the request, and so does a span without
// enough between two bursts, wherever it lies. A body beyond its size is not
// read further than its bound.

#include "UpdateFixture.h"

#include "update/ReplyBound.h"
#include "update/UpdateServer.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

using namespace updtest;

namespace {

constexpr int kSpanSeconds = 3;
// The bytes a span must carry at the lowest rate.
constexpr qint64 kSpanBytes = ReplyBound::kLowestRate * kSpanSeconds;

class ReplyBoundTest : public UpdateTest {
  protected:
    struct Outcome {
        int error = -1;
        qint64 bytes = 0; // the body taken (when there was no error)
        qint64 most = 0;  // the most the reply ever held
        double seconds = 0;
    };

    Outcome fetch(const std::string& path, qint64 limit) {
        QNetworkAccessManager manager;
        UpdateServer::prepare(manager);
        const UpdateServer requests(settings(), times.update);
        QElapsedTimer clock;
        clock.start();
        QNetworkReply* reply = requests.get(
            manager, QUrl(QString::fromStdString("https://" + server.host() + "/" + path)), limit);
        Outcome out;
        QObject::connect(reply, &QNetworkReply::readyRead,
                         [&] { out.most = std::max(out.most, reply->bytesAvailable()); });
        EXPECT_TRUE(waitFor([&] { return reply->isFinished(); }, std::chrono::seconds(60)));
        out.seconds = static_cast<double>(clock.elapsed()) / 1000.0;
        out.error = UpdateServer::errorCode(reply);
        if (out.error == 0) out.bytes = reply->readAll().size();
        delete reply;
        return out;
    }

    // A body sent as bursts of [seconds after the answer starts, bytes].
    static std::string burstRule(const std::vector<std::pair<double, int>>& bursts) {
        std::string list;
        for (const auto& [at, bytes] : bursts)
            list += (list.empty() ? "[" : ", [") + std::to_string(at) + ", " + std::to_string(bytes) + "]";
        return R"({"file": "body.bin", "bursts": [)" + list + "]}";
    }
    // count pieces of bytes each, one every interval seconds from the start,
    // those from the span's end on late seconds later.
    static std::vector<std::pair<double, int>> paced(int bytes, double interval, int count, double late) {
        std::vector<std::pair<double, int>> bursts;
        for (int i = 0; i < count; ++i)
            bursts.emplace_back(interval * i + (interval * i >= kSpanSeconds ? late : 0), bytes);
        return bursts;
    }
    static int total(const std::vector<std::pair<double, int>>& bursts) {
        int sum = 0;
        for (const auto& burst : bursts)
            sum += burst.second;
        return sum;
    }
};

TEST_F(ReplyBoundTest, LowestRateCountsWhatArrivesOverASlidingSpan) {
    times.update.rateSpan = PicoTime::fromSeconds(kSpanSeconds);
    const int enough = static_cast<int>(kSpanBytes);
    struct Case {
        const char* name;
        std::vector<std::pair<double, int>> bursts;
        bool passes;
    };
    const Case cases[] = {
        // A byte reported, then a burst 50 ms later that no progress report
        // gives before the span ends: by then the span holds two bytes more
        // than it needs.
        {"bytes after the last progress report count", {{0, 1}, {1.95, 1}, {2.0, enough}, {3.5, 1}}, true},
        {"a byte short by the span's end", {{0, 1}, {1.95, 1}, {2.0, enough - 3}, {3.5, 1}}, false},
        // Bursts 0.8 and 1.2 spans after the start of every second span: each
        // span counted from the request holds one, but the 2.4 s after the
        // second burst hold nothing.
        {"a span between two bursts",
         {{2.4, enough + 28}, {3.6, enough + 28}, {8.4, enough + 28}, {9.6, 1}},
         false},
        {"bursts less than a span apart", {{0, enough}, {2, enough}, {4, enough}, {6, enough}}, true},
        // The bound is inclusive: 512 bytes every half second is exactly the
        // lowest rate, each span holds exactly its bytes, also when the
        // pieces from the seventh on (the first due at a span's end) come
        // 50 ms late, as a server's timer or the network may make them; a
        // tenth slower is not enough.
        {"exactly the lowest rate", paced(512, 0.5, 13, 0), true},
        {"exactly the lowest rate, pieces late", paced(512, 0.5, 13, 0.05), true},
        {"a tenth below the lowest rate", paced(512, 0.55, 13, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.put("body.bin", std::string(static_cast<size_t>(total(c.bursts)), 'b'));
        server.setRules(R"({"/body.bin": )" + burstRule(c.bursts) + "}");
        const Outcome out = fetch("body.bin", qint64{1} << 20);
        if (c.passes) {
            EXPECT_EQ(out.error, 0) << "after " << out.seconds << " s";
            EXPECT_EQ(out.bytes, total(c.bursts));
        } else {
            EXPECT_EQ(out.error, static_cast<int>(QNetworkReply::OperationCanceledError));
            // Ended before the body's last burst.
            EXPECT_LT(out.seconds, c.bursts.back().first) << "after " << out.seconds << " s";
        }
    }
}

// A chunked body (no length known before it comes) sent at full speed: the
// reply holds no more than its bound before it ends; a body of exactly the
// bound is taken whole.
TEST_F(ReplyBoundTest, ChunkedBodyStopsAtTheBound) {
    const qint64 limit = qint64{1} << 20;
    struct Case {
        const char* name;
        qint64 size;
        bool passes;
    };
    const Case cases[] = {
        {"64 MiB", qint64{64} << 20, false},
        {"one byte more than the bound", limit + 1, false},
        {"the bound", limit, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.setRules(R"({"/big": {"chunked": )" + std::to_string(c.size) + "}}");
        const Outcome out = fetch("big", limit);
        if (c.passes) {
            EXPECT_EQ(out.error, 0);
            EXPECT_EQ(out.bytes, c.size);
        } else {
            EXPECT_EQ(out.error, static_cast<int>(QNetworkReply::OperationCanceledError));
        }
        EXPECT_LE(out.most, limit + 1) << "the reply held more than its bound and a byte";
    }
}

} // namespace
