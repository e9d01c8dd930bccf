// labels: net root slow
// The Update dialog's target list and firmware lists against devices in
// namespaces and the HTTPS update server on [::1]: the channel chain with its
// prefixes and model test, the query with its values encoded, "ERROR:" lines,
// reply errors with their codes, a silent server, bases that outside text
// names (plain HTTP, another origin, a redirect to one) reached without the
// authorization, a certificate nobody vouches for, missing settings, and a
// slow list while the target is changed.

#include "UpdateFixture.h"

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
    EXPECT_EQ(rows(*d, "targetList"),
              (std::vector<std::string>{"Player [fe80::1:1]", "Player [fe80::2:1]"}));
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
    child<QComboBox>(*d, "targetList")->setCurrentIndex(0);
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
        {true, true, {slash(kStaging), slash(kPreview), slash(kStable)},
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
        EXPECT_EQ(files.back().address, "https://" + server.host() + "/PLAVENOR/fw/unit/sub/new%20file%3F.bin");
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
    UpdateTimes::setRequest(PicoTime::fromSeconds(2));
    struct Case {
        const char* rules;
        const char* status;
        size_t requests;
    };
    const Case cases[] = {
        {R"({"/PLAVENOR/fw/unit/Preview/updatelist3": {"status": 404}})", "Error Download Update List 203", 1},
        {R"({"/PLAVENOR/fw/unit/Preview/updatelist3": {"status": 401}})", "Error Download Update List 204", 1},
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
    auto* list = child<QComboBox>(*d, "targetList");

    for (int row : {0, 1}) {
        server.clearRequests();
        list->setCurrentIndex(row);
        ASSERT_TRUE(clickAndWait(*d, "checkButton"));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u) << row;
        EXPECT_EQ(requests[0].listener, row == 0 ? "plain" : "other");
        EXPECT_EQ(requests[0].path, "/fw/updatelist3");
        EXPECT_EQ(requests[0].authorization, "") << row;
        EXPECT_EQ(rows(*d, "FwList"), std::vector<std::string>{"from outside"});
    }

    list->setCurrentIndex(2);
    const std::string query = d->targets()[2].query;
    struct Case {
        std::string location;
        const char* listener;
        const char* authorization;
    };
    const Case cases[] = {
        {"https://" + server.otherHost() + "/moved/updatelist3", "other", ""},
        {"http://" + server.plainHost() + "/moved/updatelist3", "plain", ""},
        {"/moved/updatelist3", "tls", kAuthorization},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        server.setRules(R"({"/PLAVENOR/fw/unit/updatelist3": {"redirect": ")" + c.location + "\"}}");
        server.clearRequests();
        ASSERT_TRUE(clickAndWait(*d, "checkButton"));
        const auto requests = server.requests();
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(requests[0].authorization, kAuthorization);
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
    button(*d, "checkButton")->click();
    EXPECT_EQ(status(*d), "Error Update CA File");
    EXPECT_FALSE(d->busy());
    EXPECT_TRUE(server.requests().empty());
}

// Missing values: the status line says so and nothing is sent.
TEST_F(UpdateLists, MissingSettingsSendNothing) {
    device(1);
    ASSERT_FALSE(HasFatalFailure());
    putLists();
    for (int missing = 0; missing < 3; ++missing) {
        UpdateSettings s = settings();
        (missing == 0 ? s.host : missing == 1 ? s.user : s.password).clear();
        auto d = dialog(s);
        EXPECT_EQ(status(*d), "Complete Get Target Version") << missing;
        EXPECT_FALSE(button(*d, "checkDrvButton")->isEnabled()) << "no driver base without the server";
        EXPECT_EQ(d->driverBase(), "");
        button(*d, "checkButton")->click();
        EXPECT_EQ(status(*d), UpdateSettings::kNotConfigured) << missing;
        EXPECT_FALSE(d->busy());
        EXPECT_TRUE(button(*d, "checkButton")->isEnabled());
    }
    EXPECT_TRUE(server.requests().empty());
}

// While a slow list is on its way the target cannot change; the files that
// arrive are that target's, and afterwards the change goes through.
TEST_F(UpdateLists, SlowListThenTargetChange) {
    device(1);
    UpdateDevice::Options b;
    b.name = "Second";
    b.version = "9_9";
    b.infoText = "PlavenorAudio/PLAVENOR/fw/second";
    device(2, b);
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
    list->setCurrentIndex(1);
    EXPECT_EQ(list->currentIndex(), 0) << "held on the target whose list is coming";
    ASSERT_TRUE(waitFor([&] { return !d->busy(); }));
    EXPECT_EQ(rows(*d, "FwList"), (std::vector<std::string>{"3_old", "EOL:5_new"}));
    EXPECT_EQ(paths(), std::vector<std::string>{slash(kStable)});
    EXPECT_TRUE(list->isEnabled());

    list->setCurrentIndex(1);
    EXPECT_TRUE(rows(*d, "FwList").empty());
    EXPECT_EQ(child<QLineEdit>(*d, "versionEdit")->text(), "9_9");
    ASSERT_TRUE(clickAndWait(*d, "checkButton"));
    EXPECT_EQ(rows(*d, "FwList"), std::vector<std::string>{"second's"});
}

} // namespace
