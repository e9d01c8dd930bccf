// labels: net root threaded slow
// The Update dialog's target list and firmware lists against devices in
// namespaces and the HTTPS update server on [::1]: the channel chain with its
// prefixes and model test, the query with its values encoded and its reads
// bounded in time, "ERROR:" lines,
// reply errors with their codes, a silent server, bases that outside text
// names (plain HTTP, another origin, a redirect to one) reached without the
// authorization, redirects that would lower HTTPS to HTTP refused, cookies
// never sent back, a certificate nobody vouches for, settings that cannot be
// used shown from the start, a slow list while the target is changed, server
// and target texts shown as plain text and whole, and the buttons' states.

#include "DialogKeys.h"
#include "UpdateFixture.h"
#include "update/StatusLabel.h"

#include "common/DialogFind.h"
#include "support/FakeTarget.h"
#include "support/FindLan.h"
#include "support/LateRelay.h"

#include <chrono>
#include <cstdio>

#include <QDialog>
#include <QImage>
#include <QMessageBox>

using namespace updtest;

namespace {

constexpr char kStable[] = "PLAVENOR/fw/unit/updatelist3";
constexpr char kPreview[] = "PLAVENOR/fw/unit/Preview/updatelist3";
constexpr char kStaging[] = "PLAVENOR/fw/unit/staging/updatelist3";

class UpdateLists : public UpdateTest {
  protected:
    void putLists() {
        server.put(kStaging, "Tarvel-X/5_stage\tB4C8\tstage.bin\n");
        server.put(kPreview, "5_pre\t1111\tpre.bin\n");
        server.put(kStable, "Tarvel/3_old\t2222\told.bin\r\nTarvel/5_new\t3333\tsub/new file?.bin\r\n"
                            "Other/5_x\t4444\tx.bin\r\nbad\tzz\tq\r\n\r\n");
    }
    // A second device, "Second" with version 9_9 and a folder of its own.
    void secondDevice(const char* serial) {
        UpdateDevice::Options b;
        b.name = "Second";
        b.version = "9_9";
        b.serial = serial;
        b.infoText = "PlavenorAudio/PLAVENOR/fw/second";
        device(2, b);
    }
    // The paths of the requests so far, in order.
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            out.push_back(r.path);
        return out;
    }
};

std::string slash(const char* path) {
    return std::string("/") + path;
}

// Neither "update" button holds the focus or takes Return at open: Return
// and Enter there ask the server for nothing and start nothing, and Escape
// closes the dialog alone.
TEST_F(UpdateLists, KeysAtOpenStartNothing) {
    device(1);
    ASSERT_FALSE(HasFatalFailure());
    QDialog opener;
    opener.show();
    Update d(true, false, false, 0, 0, std::vector<uint64_t>{}, TargetEntry(), 0, false,
             QStringLiteral("AUTO"), kVersionName, kUpdatePath, settings(), &opener);
    ASSERT_TRUE(waitFor([&] { return !d.reading(); }));
    ASSERT_TRUE(button(d, "checkButton")->isEnabled());
    qvkeys::expectHarmlessKeysAtOpen(d, &opener, {"updateButton", "updateDrvButton"}, [&] {
        std::string sent;
        for (const auto& r : server.requests())
            sent += r.path + " ";
        if (d.busy() || d.driverBusy()) sent += "a request running";
        return sent;
    });
}

TEST_F(UpdateLists, TargetRowsVersionAndQuery) {
    UpdateDevice::Options a;
    a.serial = "SN&A B";
    device(1, a);
    UpdateDevice::Options b;
    b.name = "Player";
    b.serial = "SN-2";
    b.version = "1_5";
    device(2, b);
    UpdateDevice::Options none;
    none.name = "No Updates";
    none.infoText = "";
    device(3, none);
    ASSERT_FALSE(HasFatalFailure());

    TargetEntry second;
    second.address = devices[1]->address();
    auto d = dialog(settings(), false, false, true, kUpdatePath, second);
    // A device without an information text is left out; two of one name show their addresses.
    EXPECT_EQ(rows(*d, "targetList"), (std::vector<std::string>{"Player [fe80::1:1]", "Player [fe80::2:1]"}));
    EXPECT_EQ(child<QComboBox>(*d, "targetList")->currentIndex(), 1);
    EXPECT_EQ(child<QLineEdit>(*d, "versionEdit")->text(), "1_5");
    EXPECT_EQ(status(*d), "Complete Get Target Version");
    EXPECT_TRUE(button(*d, "checkButton")->isEnabled());
    EXPECT_FALSE(button(*d, "updateButton")->isEnabled());
    EXPECT_EQ(child<QLineEdit>(*d, "versionDrvEdit")->text(), kVersionName);
    EXPECT_EQ(child<QLineEdit>(*d, "interfaceEdit")->text(), "AUTO");
    ASSERT_EQ(d->targets().size(), 2u);
    EXPECT_EQ(d->targets()[0].base, "https://" + server.host() + "/PLAVENOR/fw/unit/");
    EXPECT_EQ(d->targets()[0].model, "Tarvel");
    EXPECT_EQ(d->targets()[0].serial, "SN&A B");

    // The query's values are encoded: "&" and the blank in the serial cannot add pairs.
    EXPECT_TRUE(choose(*d, 0));
    const std::string query = d->targets()[0].query;
    EXPECT_EQ(query.rfind("version=1_0&number=N7&type=T1&serial=SN%26A%20B&adds=", 0), 0u) << query;
    EXPECT_NE(query.find("fe80%3A%3A1%3A1"), std::string::npos) << query;
    server.put(kStable, "");
    ASSERT_TRUE(clickAndWait(*d, "checkButton"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, query);
    EXPECT_EQ(requests[0].authorization, kAuthorization);
}

// A target that answers each of the query's reads just in time: read whole,
// the four reads take four answer times; by the deadline the reads stop, the
// first values are in the query and cut says the rest were not read. The
// version read before the query stays in it, cut or not.
TEST_F(UpdateLists, TheTargetQueryEndsAtItsDeadline) {
    UpdateDevice& d = device(1);
    ASSERT_FALSE(HasFatalFailure());
    const PicoTime late = PicoTime::fromRaw(times.protocol.answer.value() * 3 / 4);
    qvtest::LateRelay relay(d.address(), late);
    ASSERT_TRUE(relay.ok());
    QUORVEL::Find find(DialogFind::forAction(times.protocol));
    ASSERT_TRUE(find.openAll());
    bool cut = true;
    const std::string whole = UpdateReadWorker::buildTargetQuery(
        find, relay.address(), "1_0", PicoTime::add(PicoTime::now(), PicoTime::fromSeconds(60)), cut);
    EXPECT_FALSE(cut);
    EXPECT_EQ(whole.rfind("version=1_0&number=N7&type=T1&serial=SN-1&adds=fe80", 0), 0u) << whole;

    const auto started = std::chrono::steady_clock::now();
    const std::string bounded = UpdateReadWorker::buildTargetQuery(
        find, relay.address(), "1_0", PicoTime::add(PicoTime::now(), times.protocol.targetRead), cut);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    std::printf("[ figures ] target query read in %lld ms, each answer %llu ms late\n",
                static_cast<long long>(took), static_cast<unsigned long long>(late.toMilliseconds()));
    EXPECT_TRUE(cut);
    // The deadline and at most the one read under way when it passed.
    const uint64_t bound =
        (times.protocol.targetRead.value() + QUORVEL::ProtocolTimes::kTries * times.protocol.answer.value()) /
        PicoTime::kPerMillisecond;
    EXPECT_LE(static_cast<uint64_t>(took), bound);
    EXPECT_NE(bounded.find("type=T1"), std::string::npos) << bounded;
    EXPECT_EQ(bounded.rfind("version=1_0&number=&type=T1&", 0), 0u) << bounded;
}

// A peer that answers discovery but never its information text, beside a
// real device: the dialog shows at once, and the device's row and version
// are there while the peer's first information read is still unanswered (the
// peer was asked its text fewer times than a read tries). The peer costs its
// own row only: it gets none, and the device can be checked meanwhile.
TEST_F(UpdateLists, TheDialogShowsWhileASlowPeerIsRead) {
    device(1);
    ASSERT_FALSE(HasFatalFailure());
    std::unique_ptr<TestHost> peerHost = TestHost::create();
    ASSERT_TRUE(peerHost);
    ASSERT_TRUE(TestHost::link(*here, "qc9", *peerHost, "qt0"));
    ASSERT_TRUE(qvtest::FindLan::addr(*here, "qc9", "fe80::a", 1500));
    // Before the device in the discovery's order.
    ASSERT_TRUE(qvtest::FindLan::addr(*peerHost, "qt0", "fe80::9", 1500));
    fake::Knobs knobs;
    knobs.name = "Slow";
    std::unique_ptr<fake::FakeTarget> peer;
    peerHost->runInThread([&] {
        peer =
            std::make_unique<fake::FakeTarget>(knobs, std::vector<uint32_t>{peerHost->interfaceIndex("qt0")});
    });
    ASSERT_TRUE(peer->ok());
    // Each try at the peer waits long: a dialog that waited for it would
    // wait for all of its tries before it showed anything.
    times.protocol.answer = PicoTime::fromSeconds(1);
    server.put(kStable, "");

    auto d = openDialog(settings());
    EXPECT_TRUE(d->isVisible());
    ASSERT_TRUE(waitFor([&] { return child<QLineEdit>(*d, "versionEdit")->text() == "1_0"; })) << status(*d);
    EXPECT_TRUE(d->discovering());
    EXPECT_GE(peer->count(QUORVEL::Find::kInfoText), 1);
    EXPECT_LT(peer->count(QUORVEL::Find::kInfoText), QUORVEL::ProtocolTimes::kTries);
    EXPECT_EQ(rows(*d, "targetList"), std::vector<std::string>{"Player"});
    EXPECT_EQ(status(*d), "Complete Get Target Version");
    ASSERT_TRUE(clickAndWait(*d, "checkButton"));
    EXPECT_EQ(paths(), std::vector<std::string>{slash(kStable)});

    ASSERT_TRUE(waitFor([&] { return !d->reading(); }));
    EXPECT_EQ(peer->count(QUORVEL::Find::kInfoText), QUORVEL::ProtocolTimes::kTries);
    EXPECT_EQ(rows(*d, "targetList"), std::vector<std::string>{"Player"});
}

// Staging first, then preview, then stable, each with its prefix; a model that
// does not match leaves a line out; the file address is encoded.
TEST_F(UpdateLists, ChannelChain) {
    device(1);
    ASSERT_FALSE(HasFatalFailure());
    putLists();
    struct Case {
        bool staging, preview;
        std::vector<std::string> paths, files;
    };
    const Case cases[] = {
        {true,
         true,
         {slash(kStaging), slash(kPreview), slash(kStable)},
         {"staging:5_stage", "EOLpreview:5_pre", "3_old", "EOL:5_new"}},
        {false, true, {slash(kPreview), slash(kStable)}, {"EOLpreview:5_pre", "3_old", "EOL:5_new"}},
        {false, false, {slash(kStable)}, {"3_old", "EOL:5_new"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paths.size());
        server.clearRequests();
        auto d = dialog(c.staging, c.preview);
        ASSERT_TRUE(clickAndWait(*d, "checkButton"));
        EXPECT_EQ(paths(), c.paths);
        for (const auto& r : server.requests()) {
            EXPECT_EQ(r.authorization, kAuthorization);
            EXPECT_EQ(r.listener, "tls");
        }
        EXPECT_EQ(rows(*d, "FwList"), c.files);
        EXPECT_EQ(status(*d), "Complete Download Update List");
        EXPECT_TRUE(button(*d, "updateButton")->isEnabled());
        EXPECT_TRUE(button(*d, "checkButton")->isEnabled());
        const auto& files = d->firmwareFiles();
        ASSERT_EQ(files.size(), c.files.size());
        EXPECT_EQ(files.back().address,
                  "https://" + server.host() + "/PLAVENOR/fw/unit/sub/new%20file%3F.bin");
        EXPECT_EQ(files.back().crc, 0x3333);
    }
}

TEST_F(UpdateLists, ErrorLineEndsTheChain) {
    device(1);
    ASSERT_FALSE(HasFatalFailure());
    putLists();
    server.put(kStaging, "staged\t1234\ts.bin\nERROR:busy\nlater\t1234\tl.bin\n");
    auto d = dialog(true, true);
    ASSERT_TRUE(clickAndWait(*d, "checkButton"));
    EXPECT_EQ(status(*d), "Error Download Update List busy");
    EXPECT_EQ(paths(), std::vector<std::string>{slash(kStaging)});
    EXPECT_EQ(rows(*d, "FwList"), std::vector<std::string>{"staging:staged"});
    EXPECT_FALSE(button(*d, "checkButton")->isEnabled());
    EXPECT_FALSE(button(*d, "updateButton")->isEnabled());
    EXPECT_TRUE(child<QComboBox>(*d, "targetList")->isEnabled());
}

// A reply error shows its code and ends the chain; a server that never
// answers ends with its code once the request's time-out has passed.
TEST_F(UpdateLists, ReplyErrorsAndSilence) {
    device(1);
    ASSERT_FALSE(HasFatalFailure());
    putLists();
    times.update.request = PicoTime::fromSeconds(2);
    struct Case {
        const char* rules;
        const char* status;
        size_t requests;
    };
    const Case cases[] = {
        {R"({"/PLAVENOR/fw/unit/Preview/updatelist3": {"status": 404}})", "Error Download Update List 203",
         1},
        {R"({"/PLAVENOR/fw/unit/Preview/updatelist3": {"status": 401}})", "Error Download Update List 204",
         1},
        {R"({"/PLAVENOR/fw/unit/updatelist3": {"status": 500}})", "Error Download Update List 401", 2},
        {R"({"/PLAVENOR/fw/unit/Preview/updatelist3": {"silent": true}})", "Error Download Update List 5", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        server.setRules(c.rules);
        server.clearRequests();
        auto d = dialog(false, true);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(clickAndWait(*d, "checkButton"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        EXPECT_EQ(status(*d), c.status);
        EXPECT_EQ(server.requests().size(), c.requests);
        EXPECT_TRUE(button(*d, "checkButton")->isEnabled());
        EXPECT_TRUE(child<QComboBox>(*d, "targetList")->isEnabled());
        EXPECT_FALSE(button(*d, "updateButton")->isEnabled());
    }
}

// Bases that outside text names get no authorization: a plain HTTP address
// and another origin from a target's information text, and a redirect from
// the server to another origin. A redirect within the server keeps it.
TEST_F(UpdateLists, OutsideBasesGetNoAuthorization) {
    UpdateDevice::Options plain;
    plain.infoText = "http://" + server.plainHost() + "/fw";
    device(1, plain);
    UpdateDevice::Options other;
    other.name = "Other";
    other.infoText = "https://" + server.otherHost() + "/fw/";
    device(2, other);
    UpdateDevice::Options own;
    own.name = "Own";
    device(3, own);
    ASSERT_FALSE(HasFatalFailure());
    server.put("fw/updatelist3", "from outside\tABCD\tf.bin\n");
    server.put("moved/updatelist3", "moved\tABCD\tm.bin\n");
    putLists();
    auto d = dialog();
    ASSERT_EQ(rows(*d, "targetList"), (std::vector<std::string>{"Player", "Other", "Own"}));

    for (int row : {0, 1}) {
        server.clearRequests();
        EXPECT_TRUE(choose(*d, row));
        ASSERT_TRUE(clickAndWait(*d, "checkButton"));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u) << row;
        EXPECT_EQ(requests[0].listener, row == 0 ? "plain" : "other");
        EXPECT_EQ(requests[0].path, "/fw/updatelist3");
        EXPECT_EQ(requests[0].authorization, "") << row;
        EXPECT_EQ(rows(*d, "FwList"), std::vector<std::string>{"from outside"});
    }

    EXPECT_TRUE(choose(*d, 2));
    const std::string query = d->targets()[2].query;
    struct Case {
        std::string location;
        const char* listener; // empty: the redirect is not followed
        const char* authorization;
        const char* status;
    };
    const Case cases[] = {
        {"https://" + server.otherHost() + "/moved/updatelist3", "other", "",
         "Complete Download Update List"},
        {"/moved/updatelist3", "tls", kAuthorization, "Complete Download Update List"},
        // Never down to plain HTTP: the list ends with its error, nothing goes there.
        {"http://" + server.plainHost() + "/moved/updatelist3", "", "", "Error Download Update List 11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        server.setRules(R"({"/PLAVENOR/fw/unit/updatelist3": {"redirect": ")" + c.location + "\"}}");
        server.clearRequests();
        ASSERT_TRUE(clickAndWait(*d, "checkButton"));
        EXPECT_EQ(status(*d), c.status);
        const auto requests = server.requests();
        ASSERT_GE(requests.size(), 1u);
        EXPECT_EQ(requests[0].authorization, kAuthorization);
        if (*c.listener == '\0') {
            EXPECT_EQ(requests.size(), 1u);
            EXPECT_TRUE(rows(*d, "FwList").empty());
            continue;
        }
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].listener, c.listener);
        EXPECT_EQ(requests[1].path, "/moved/updatelist3");
        EXPECT_EQ(requests[1].authorization, c.authorization);
    }
    // A redirect that never ends is followed a few times only.
    server.setRules(R"({"/PLAVENOR/fw/unit/updatelist3": {"redirect": "/PLAVENOR/fw/unit/updatelist3"}})");
    server.clearRequests();
    ASSERT_TRUE(clickAndWait(*d, "checkButton"));
    EXPECT_EQ(status(*d), "Error Download Update List 10");
    EXPECT_EQ(server.requests().size(), 6u) << "the first request and five redirects";
    EXPECT_EQ(query, d->targets()[2].query);
}

// Without a CA file the test authority is nobody's: the TLS handshake fails
// and no request reaches the server; so with another authority's file. A CA
// file without a certificate sends nothing at all.
TEST_F(UpdateLists, UntrustedCertificateSendsNothing) {
    device(1);
    ASSERT_FALSE(HasFatalFailure());
    putLists();
    for (const std::string& ca : {std::string(), server.otherCaFile()}) {
        SCOPED_TRACE(ca);
        UpdateSettings s = settings();
        s.caFile = ca;
        auto d = dialog(s);
        ASSERT_TRUE(clickAndWait(*d, "checkButton"));
        EXPECT_EQ(status(*d), "Error Download Update List 6");
        EXPECT_TRUE(server.requests().empty());
    }
    UpdateSettings s = settings();
    s.caFile = server.scratch() + "/no-such-ca.pem";
    auto d = dialog(s);
    const std::string missing = "Error Update CA File (" + s.caFile + ": not found)";
    EXPECT_EQ(status(*d), missing);
    EXPECT_FALSE(button(*d, "checkButton")->isEnabled());
    QMetaObject::invokeMethod(d.get(), "on_checkButton_clicked");
    EXPECT_EQ(status(*d), missing);
    EXPECT_FALSE(d->busy());
    EXPECT_TRUE(server.requests().empty());
}

// A settings problem names the file to mend: a path too long for the line is
// elided in its middle, so that the words before it and the file's name stay
// in view, with the whole text in the tooltip.
TEST_F(UpdateLists, ALongSettingsPathIsElidedInItsMiddle) {
    UpdateSettings s = settings();
    s.password.clear();
    s.filePath =
        "/home/a-user-with-a-long-name/.config/PLAVENOR Quorvel/" + std::string(UpdateSettings::kFileName);
    for (bool notOem : {true, false}) {
        SCOPED_TRACE(notOem ? "both sections" : "the driver's section alone");
        auto d = dialog(s, false, false, notOem);
        auto* line = child<StatusLabel>(*d, "statuslabel");
        const std::string whole = std::string(UpdateSettings::kNotConfigured) + " (" + s.filePath + ")";
        ASSERT_EQ(status(*d), whole);
        ASSERT_TRUE(line->elided());
        const std::string shown = line->shownText().toStdString();
        EXPECT_EQ(shown.rfind(std::string(UpdateSettings::kNotConfigured) + " (/home/", 0), 0u) << shown;
        EXPECT_EQ(shown.substr(shown.size() - 12), "/update.inf)") << shown;
        EXPECT_NE(shown.find("\u2026"), std::string::npos) << shown;
        EXPECT_LE(line->fontMetrics().horizontalAdvance(line->shownText()), line->contentsRect().width());
        EXPECT_TRUE(line->toolTip().contains(QString::fromStdString(whole).toHtmlEscaped()));
    }
}

// Settings that cannot be used: the status line says why from the start (not
// overwritten by the target's version), both checks are off, and nothing is
// sent; the reason comes back with every target change. A target whose list
// lies elsewhere can still be checked.
TEST_F(UpdateLists, ConfigurationProblemsStayVisible) {
    device(1);
    UpdateDevice::Options outside;
    outside.name = "Outside";
    outside.infoText = "https://" + server.otherHost() + "/fw/";
    device(2, outside);
    ASSERT_FALSE(HasFatalFailure());
    putLists();
    server.put("fw/updatelist3", "from outside\tABCD\tf.bin\n");
    struct Case {
        const char* name;
        std::function<void(UpdateSettings&)> change;
        std::string status;
        bool outsideChecks;
    };
    const std::string noCa = server.scratch() + "/no-such-ca.pem";
    const Case cases[] = {
        {"no host", [](UpdateSettings& s) { s.host.clear(); }, UpdateSettings::kNotConfigured, true},
        {"no user", [](UpdateSettings& s) { s.user.clear(); }, UpdateSettings::kNotConfigured, true},
        {"no password", [](UpdateSettings& s) { s.password.clear(); }, UpdateSettings::kNotConfigured, true},
        {"bad host", [](UpdateSettings& s) { s.host += "/x"; }, UpdateSettings::kBadHost, true},
        // The file was ignored, with the CA file it names: not "Error ... 6".
        {"file not private", [](UpdateSettings& s) { s.filePublic = true; }, UpdateSettings::kNotPrivate,
         false},
        {"CA file without a certificate", [&](UpdateSettings& s) { s.caFile = noCa; },
         std::string(UpdateServer::kBadCaFile) + " (" + noCa + ": not found)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        UpdateSettings s = settings();
        c.change(s);
        auto d = dialog(s);
        auto* list = child<QComboBox>(*d, "targetList");
        ASSERT_EQ(list->currentText(), "Player");
        EXPECT_EQ(status(*d), c.status);
        EXPECT_EQ(child<QLineEdit>(*d, "versionEdit")->text(), "1_0");
        EXPECT_EQ(states(*d, {"checkButton", "checkDrvButton", "updateButton"}),
                  "-checkButton -checkDrvButton -updateButton");
        QMetaObject::invokeMethod(d.get(), "on_checkButton_clicked");
        QMetaObject::invokeMethod(d.get(), "on_checkDrvButton_clicked");
        EXPECT_FALSE(d->busy());
        EXPECT_FALSE(d->driverBusy());
        EXPECT_EQ(status(*d), c.status);

        EXPECT_TRUE(choose(*d, 1));
        EXPECT_EQ(button(*d, "checkButton")->isEnabled(), c.outsideChecks);
        if (c.outsideChecks) {
            EXPECT_EQ(status(*d), "Complete Get Target Version");
            ASSERT_TRUE(clickAndWait(*d, "checkButton"));
            EXPECT_EQ(rows(*d, "FwList"), std::vector<std::string>{"from outside"});
        } else {
            EXPECT_EQ(status(*d), c.status);
        }
        EXPECT_TRUE(choose(*d, 0));
        EXPECT_EQ(status(*d), c.status) << "back again with the target change";
        for (const auto& r : server.requests()) {
            EXPECT_EQ(r.listener, "other");
            EXPECT_EQ(r.authorization, "");
        }
    }
}

// Every label's text shows whole at the program's font and keeps clear of the
// field beside it, in both layouts; the form's geometry stays where a text
// fits (the fields' right edges never move).
TEST_F(UpdateLists, LabelsShowWhole) {
    device(1);
    ASSERT_FALSE(HasFatalFailure());
    for (bool notOem : {true, false}) {
        SCOPED_TRACE(notOem);
        auto d = dialog(settings(), false, false, notOem);
        for (QLabel* label : d->findChildren<QLabel*>()) {
            if (!label->isVisible() || label->objectName() == QLatin1String("statuslabel")) continue;
            SCOPED_TRACE(label->objectName().toStdString());
            const int text = label->fontMetrics().horizontalAdvance(label->text().trimmed());
            EXPECT_LE(text, label->width());
            for (QWidget* w : d->findChildren<QWidget*>()) {
                if (w == label || !w->isVisible() || w->parentWidget() != d.get() || w->x() <= label->x())
                    continue;
                if (w->y() >= label->geometry().bottom() || w->geometry().bottom() <= label->y()) continue;
                EXPECT_LE(label->x() + text + 2, w->x()) << "touches " << w->objectName().toStdString();
            }
        }
        for (const char* field : {"versionDrvEdit", "DrvEdit"})
            EXPECT_EQ(child<QWidget>(*d, field)->geometry().right(), 300) << field;
        if (notOem) {
            EXPECT_EQ(child<QWidget>(*d, "interfaceEdit")->geometry().right(), 380);
            EXPECT_EQ(child<QWidget>(*d, "versionEdit")->geometry(), QRect(60, 70, 241, 20))
                << "its text fits";
        } else {
            EXPECT_EQ(child<QWidget>(*d, "versionDrvEdit")->geometry(), QRect(60, 40, 241, 20));
        }
    }
}

// While a slow list is on its way the target cannot change; the files that
// arrive are that target's, and afterwards the change goes through.
TEST_F(UpdateLists, SlowListThenTargetChange) {
    device(1);
    secondDevice("SN-1");
    ASSERT_FALSE(HasFatalFailure());
    putLists();
    server.put("PLAVENOR/fw/second/updatelist3", "second's\tABCD\ts.bin\n");
    server.setRules(R"({"/PLAVENOR/fw/unit/updatelist3": {"delay": 1.5}})");
    auto d = dialog();
    auto* list = child<QComboBox>(*d, "targetList");
    ASSERT_EQ(list->currentText(), "Player");
    button(*d, "checkButton")->click();
    EXPECT_TRUE(d->busy());
    EXPECT_FALSE(list->isEnabled());
    EXPECT_TRUE(choose(*d, 1));
    EXPECT_EQ(list->currentIndex(), 0) << "held on the target whose list is coming";
    ASSERT_TRUE(waitFor([&] { return !d->busy(); }));
    EXPECT_EQ(rows(*d, "FwList"), (std::vector<std::string>{"3_old", "EOL:5_new"}));
    EXPECT_EQ(paths(), std::vector<std::string>{slash(kStable)});
    EXPECT_TRUE(list->isEnabled());

    EXPECT_TRUE(choose(*d, 1));
    EXPECT_TRUE(rows(*d, "FwList").empty());
    EXPECT_EQ(child<QLineEdit>(*d, "versionEdit")->text(), "9_9");
    ASSERT_TRUE(clickAndWait(*d, "checkButton"));
    EXPECT_EQ(rows(*d, "FwList"), std::vector<std::string>{"second's"});
}

// A cookie the server sets never comes back: not on the next list of the
// chain, not on the next check, not on the driver's list (a staging run: the
// driver's list is in its staging folder too).
TEST_F(UpdateLists, ServerCookiesAreNotSentBack) {
    device(1);
    ASSERT_FALSE(HasFatalFailure());
    putLists();
    server.put("PLAVENOR/asio_sync/staging/updatelist3", "PLAVENOR_ASIO_3_149_0\t1234\tsetup.msi\n");
    server.setRules(R"({"/PLAVENOR/fw/unit/staging/updatelist3": {"cookie": "session=fw; Path=/"},
                        "/PLAVENOR/asio_sync/staging/updatelist3": {"cookie": "session=drv; Path=/"}})");
    auto d = dialog(true, false);
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(clickAndWait(*d, "checkButton"));
        ASSERT_TRUE(clickAndWait(*d, "checkDrvButton"));
        ASSERT_TRUE(waitFor([&] { return !d->driverBusy(); }));
    }
    EXPECT_EQ(rows(*d, "FwList").size(), 4u);
    EXPECT_EQ(child<QLineEdit>(*d, "DrvEdit")->text(), "PLAVENOR_ASIO_3_149_0");
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 8u);
    for (const auto& r : requests)
        EXPECT_EQ(r.cookie, "") << r.path;
}

// What a server or a target sends shows as its own characters, never as rich
// text: an "ERROR:" text with markup and an image on the status line, list
// rows and a target name with markup. A long text is cut at its end on the
// line (its start stays in view) and shows whole in the line's tooltip.
TEST_F(UpdateLists, ServerTextsArePlainAndWhole) {
    const std::string picture = server.scratch() + "/large.png";
    ASSERT_TRUE(QImage(1600, 1200, QImage::Format_RGB32).save(QString::fromStdString(picture), "PNG"));
    UpdateDevice::Options marked;
    marked.name = "<b>Player</b>";
    marked.infoText = "PlavenorAudio/PLAVENOR/fw/unit"; // no model: names with "/" stay whole
    marked.version = "<b>1_0</b> build 2026-12-15 of the long-term branch, for units of the second series";
    device(1, marked);
    ASSERT_FALSE(HasFatalFailure());
    const std::string image = "<img src=" + picture + ">";
    server.put(kStable, "<b>bold</b>\t1111\tb.bin\n" + image + "\t2222\ti.bin\n");
    auto d = dialog();
    EXPECT_EQ(rows(*d, "targetList"), std::vector<std::string>{"<b>Player</b>"});
    // A long version shows from its start.
    EXPECT_EQ(child<QLineEdit>(*d, "versionEdit")->text().toStdString(), marked.version);
    EXPECT_EQ(child<QLineEdit>(*d, "versionEdit")->cursorPosition(), 0);
    ASSERT_TRUE(clickAndWait(*d, "checkButton"));
    EXPECT_EQ(rows(*d, "FwList"), (std::vector<std::string>{"<b>bold</b>", image}));

    auto* line = child<StatusLabel>(*d, "statuslabel");
    const int lineHeight = line->sizeHint().height();
    const std::string errors[] = {
        "<b>busy</b>" + image,
        "<b>busy</b>" + image + " The server is down for its weekly maintenance; try again in an hour.",
        "<b>busy</b>",
    };
    int cut = 0;
    for (const std::string& error : errors) {
        SCOPED_TRACE(error);
        server.put(kStable, "ERROR:" + error + "\n");
        EXPECT_TRUE(choose(*d, -1));
        EXPECT_TRUE(choose(*d, 0));
        ASSERT_TRUE(clickAndWait(*d, "checkButton"));
        const std::string whole = "Error Download Update List " + error;
        EXPECT_EQ(status(*d), whole);
        EXPECT_EQ(line->textFormat(), Qt::PlainText);
        EXPECT_LE(line->sizeHint().height(), lineHeight) << "no picture in the line";
        const bool fits = line->fontMetrics().horizontalAdvance(QString::fromStdString(whole)) <= 371;
        EXPECT_EQ(line->elided(), !fits);
        EXPECT_EQ(line->geometry(), QRect(10, 220, 371, 16));
        if (!fits) {
            ++cut;
            EXPECT_TRUE(line->toolTip().contains(QString::fromStdString(whole).toHtmlEscaped()))
                << line->toolTip().toStdString();
            // Cut in its middle: what happened and how the text ends stay.
            const std::string shown = line->shownText().toStdString();
            EXPECT_EQ(shown.rfind("Error Download Update List ", 0), 0u) << shown;
            EXPECT_EQ(shown.substr(shown.size() - 6), whole.substr(whole.size() - 6)) << shown;
        } else {
            EXPECT_EQ(line->toolTip(), QString());
        }
        // Drawn cut or whole, the line paints without reading the picture.
        QImage shot(line->size(), QImage::Format_RGB32);
        line->render(&shot);
    }
    EXPECT_GE(cut, 1);
    EXPECT_LE(cut, 2) << "a short text shows whole";
}

// Each button is enabled only where its action can run, step by step through
// one dialog with two devices: an "ERROR:" line holds the check until another
// target is chosen; a failed driver list leaves nothing to update; a target
// that no longer answers leaves no stale version or list and no check; while
// the installer downloads, the driver's check is off, and its end does not
// enable the firmware update in the middle of a list chain.
TEST_F(UpdateLists, ButtonsFollowTheState) {
    device(1);
    secondDevice("SN-2"); // gone later, it is not found again as the first
    ASSERT_FALSE(HasFatalFailure());
    putLists();
    server.put("PLAVENOR/fw/second/staging/updatelist3", "ERROR:maintenance\n");
    const std::string installer(300000, 'i');
    server.put("PLAVENOR/asio_sync/staging/updatelist3", "PLAVENOR_ASIO_3_149_0\t1234\tsetup.msi\n");
    server.put("PLAVENOR/asio_sync/staging/setup.msi", installer);
    auto d = dialog(true, false);
    auto* list = child<QComboBox>(*d, "targetList");
    auto* fwList = child<QComboBox>(*d, "FwList");
    const auto all = {"checkButton", "updateButton", "checkDrvButton", "updateDrvButton", "closeButton"};
    const auto chain = [&] { return waitFor([&] { return !d->busy(); }); };
    const auto driver = [&] { return waitFor([&] { return !d->driverBusy(); }); };

    struct Step {
        const char* name;
        std::function<bool()> act;
        const char* status;
        const char* buttons;
    };
    const Step steps[] = {
        {"open", [] { return true; }, "Complete Get Target Version",
         "checkButton -updateButton checkDrvButton -updateDrvButton closeButton"},
        {"firmware list", [&] { return clickAndWait(*d, "checkButton"); }, "Complete Download Update List",
         "checkButton updateButton checkDrvButton -updateDrvButton closeButton"},
        {"driver list", [&] { return clickAndWait(*d, "checkDrvButton") && driver(); },
         "Complete Drv Download Update List",
         "checkButton updateButton checkDrvButton updateDrvButton closeButton"},
        {"driver list fails",
         [&] {
             server.setRules(R"({"/PLAVENOR/asio_sync/staging/updatelist3": {"status": 404}})");
             return clickAndWait(*d, "checkDrvButton") && driver();
         },
         "Error Drv Download Update List 203",
         "checkButton updateButton checkDrvButton -updateDrvButton closeButton"},
        {"second target's ERROR",
         [&] {
             server.setRules("{}");
             EXPECT_TRUE(choose(*d, 1));
             return clickAndWait(*d, "checkButton");
         },
         "Error Download Update List maintenance",
         "-checkButton -updateButton checkDrvButton -updateDrvButton closeButton"},
        {"back to the first",
         [&] {
             EXPECT_TRUE(choose(*d, 0));
             return true;
         },
         "Complete Get Target Version",
         "checkButton -updateButton checkDrvButton -updateDrvButton closeButton"},
        {"and the second again",
         [&] {
             EXPECT_TRUE(choose(*d, 1));
             return true;
         },
         "Complete Get Target Version",
         "checkButton -updateButton checkDrvButton -updateDrvButton closeButton"},
        {"lists and driver list again",
         [&] {
             EXPECT_TRUE(choose(*d, 0));
             return clickAndWait(*d, "checkButton") && clickAndWait(*d, "checkDrvButton") && driver();
         },
         "Complete Drv Download Update List",
         "checkButton updateButton checkDrvButton updateDrvButton closeButton"},
        {"installer downloading, list chain runs",
         [&] {
             server.setRules(R"({"/PLAVENOR/asio_sync/staging/setup.msi": {"rate": 600000},
                                 "/PLAVENOR/fw/unit/Preview/updatelist3": {"delay": 1.5}})");
             button(*d, "updateDrvButton")->click();
             if (!d->driverBusy()) return false;
             const bool driverCheckOff = !button(*d, "checkDrvButton")->isEnabled();
             QMetaObject::invokeMethod(d.get(), "on_checkDrvButton_clicked");
             button(*d, "checkButton")->click();
             // The installer arrives (with the wrong CRC) while the chain waits for its preview list.
             return driverCheckOff && driver() && d->busy() && !d->driverFile().empty();
         },
         "Error Drv CRC", "-checkButton -updateButton checkDrvButton updateDrvButton closeButton"},
        {"chain ends", chain, "Complete Download Update List",
         "checkButton updateButton checkDrvButton updateDrvButton closeButton"},
        {"second device gone",
         [&] {
             devices[1].reset();
             EXPECT_TRUE(choose(*d, 1));
             return true;
         },
         "Error Get Target Version 1 socket",
         "-checkButton -updateButton checkDrvButton updateDrvButton closeButton"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(step.act());
        EXPECT_EQ(status(*d), step.status);
        EXPECT_EQ(states(*d, all), step.buttons);
    }
    EXPECT_EQ(child<QLineEdit>(*d, "versionEdit")->text(), "") << "no stale version";
    EXPECT_EQ(fwList->count(), 0);
    EXPECT_TRUE(list->isEnabled());
}

} // namespace
