#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "ios_layer/uikit/mail_compose.h"
#include "ios_layer/uikit/mail_message.h"
#include "ios_layer/uikit/ui_thread.h"
#include "ios_layer/uikit/view.h"
#include "platform/tests/support/shell.h"
#include "platform/tests/support/temp_dir.h"

namespace pelk::ui {
namespace {

// Runs python3's email parser over path and returns what it printed.
std::string PythonReadsBack(const std::string &path) {
    const std::string script =
        "import email,email.policy,sys\n"
        "m=email.message_from_binary_file(open(sys.argv[1],'rb'),policy=email.policy.default)\n"
        "print('subject='+str(m['subject']))\n"
        "print('to='+str(m['to']))\n"
        "print('defects='+str(len(m.defects)))\n"
        "print('body='+m.get_body(('plain',)).get_content().strip())\n"
        "for a in m.iter_attachments():\n"
        "  print('attachment=%s %s %s' % (a.get_content_type(), a.get_filename(), "
        "a.get_content().hex()))\n";
    setenv("PELK_PY", script.c_str(), 1);
    return pelk_test::RunCommand("python3 -c \"$PELK_PY\" '" + path + "'").output;
}

struct MailFixture : ::testing::Test {
    pelk_test::TempDir home{"pelk-mail"};
    void SetUp() override { setenv("PELK_HOME", home.path().c_str(), 1); }
    void TearDown() override { unsetenv("PELK_HOME"); }
};

TEST_F(MailFixture, SentMailIsOneMimeMessageThatAParserReadsBack) {
    const std::vector<MailAttachment> attachments = {
        {{0x50, 0x4b, 0x03, 0x04, 0x00, 0xff}, "image/png/txt/zip", "PelkClientFaultReport.zip"}};
    MailDraft draft;
    draft.to = {"support@example.com"};
    draft.subject = "故障反馈 fault report with a subject long enough to need two encoded words";
    draft.body = "line one\n第二行";
    draft.attachments = &attachments;
    std::string error;
    const std::optional<std::string> text = render_mail_message(draft, 1735723800, true, &error);
    ASSERT_TRUE(text) << error;
    EXPECT_NE(text->find("Date: Wed, 01 Jan 2025 09:30:00 +0000\r\n"), std::string::npos);
    EXPECT_NE(text->find("Content-Type: application/zip; name=\"PelkClientFaultReport.zip\""),
              std::string::npos);

    const std::string path = write_mail_file(mail_outbox_path(), *text);
    ASSERT_FALSE(path.empty());
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(mail_outbox_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const std::string parsed = PythonReadsBack(path);
    EXPECT_NE(parsed.find("subject=" + draft.subject + "\n"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("to=support@example.com\n"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("defects=0\n"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("body=line one\n第二行\n"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("attachment=application/zip PelkClientFaultReport.zip 504b030400ff\n"),
              std::string::npos)
        << parsed;
}

TEST_F(MailFixture, RefusesHeaderInjectionAndNonAddresses) {
    const struct {
        std::vector<std::string> to;
        std::string subject;
        bool require_recipient;
        MailProblem problem;
    } cases[] = {
        {{"a@b.c\r\nBcc: x@y.z"}, "s", true, MailProblem::kBadRecipient},
        {{"a@b.c"}, "s\r\nBcc: x@y.z", true, MailProblem::kLineBreak},
        {{"a@b.c"}, "s\nX: y", true, MailProblem::kLineBreak},
        {{"no-at-sign"}, "s", true, MailProblem::kBadRecipient},
        {{"no-at-sign"}, "s", false, MailProblem::kBadRecipient},
        {{"a@b.c, d@e.f"}, "s", true, MailProblem::kBadRecipient},
        {{"a@@b"}, "s", true, MailProblem::kBadRecipient},
        {{"a@b@c"}, "s", true, MailProblem::kBadRecipient},
        {{"@b.c"}, "s", true, MailProblem::kBadRecipient},
        {{"a@"}, "s", true, MailProblem::kBadRecipient},
        {{"a b@c.d"}, "s", true, MailProblem::kBadRecipient},
        {{"a@b.c", "x@"}, "s", true, MailProblem::kBadRecipient},
        {{}, "s", true, MailProblem::kNoRecipient},
    };
    for (const auto &c : cases) {
        MailDraft draft;
        draft.to = c.to;
        draft.subject = c.subject;
        std::string error;
        MailProblem problem = MailProblem::kNone;
        EXPECT_FALSE(render_mail_message(draft, 0, c.require_recipient, &error, &problem))
            << c.subject;
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(problem, c.problem) << c.subject;
    }
    MailDraft draft;  // a draft may have no recipient yet
    MailProblem problem = MailProblem::kBadRecipient;
    EXPECT_TRUE(render_mail_message(draft, 0, false, nullptr, &problem));
    EXPECT_EQ(problem, MailProblem::kNone);
}

TEST_F(MailFixture, AttachmentTypes) {
    EXPECT_EQ(mail_attachment_type("application/zip", "x"), "application/zip");
    EXPECT_EQ(mail_attachment_type("text/plain", "x.zip"), "text/plain");
    EXPECT_EQ(mail_attachment_type("image/png/txt/zip", "logs.zip"), "application/zip");
    EXPECT_EQ(mail_attachment_type("image/png/txt/zip", "logs.bin"), "application/octet-stream");
    EXPECT_EQ(mail_attachment_type("", "a.zip"), "application/zip");
    EXPECT_EQ(mail_attachment_type("text/pl ain", "a"), "application/octet-stream");
}

TEST_F(MailFixture, CanSendWhileTheOutboxIsWritableAndTheSettingAllows) {
    EXPECT_TRUE(MailComposeViewController::can_send_mail());
    MailComposeViewController::set_can_send_mail(false);
    EXPECT_FALSE(MailComposeViewController::can_send_mail());
    MailComposeViewController::set_can_send_mail(true);
    ASSERT_EQ(chmod(mail_outbox_path().c_str(), 0500), 0);
    if (geteuid() != 0) {  // root writes anyway
        EXPECT_FALSE(MailComposeViewController::can_send_mail());
    }
    chmod(mail_outbox_path().c_str(), 0700);
}

TEST(WebViewText, BlocksEntitiesAndLinksWithoutScripts) {
    claim_ui_thread();
    WebView page(Rect(0, 0, 320, 480));
    page.load_html_string(
        "<html><head><title>t</title><style>p{}</style><script>alert(1)</script></head>"
        "<body><h1>Help &amp; FAQ</h1><p>First   line\nwraps.</p>"
        "<ul><li>one</li><li>two &lt;b&gt;</li></ul>"
        "<p>See <a href=\"https://example.com/\">the licence</a>.<br>Next&nbsp;line</p>"
        "<script>document.write('x')</script><pre>a  b\nc</pre></body></html>",
        "file:///res/");
    EXPECT_EQ(
        page.plain_text(),
        "Help & FAQ\nFirst line wraps.\n- one\n- two <b>\nSee the licence.\nNext\xc2\xa0line\n"
        "a  b\nc\n");
    WebView empty;
    EXPECT_EQ(empty.plain_text(), "");
    empty.load_html_string("<p>unclosed <b>bold", "");
    EXPECT_EQ(empty.plain_text(), "unclosed bold\n");
}

}  // namespace
}  // namespace pelk::ui
