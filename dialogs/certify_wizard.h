// Tcertifyuser: the wizard Tools / Certify user shows once a request has been read and
// verified. It shows the request, lets the administrator correct the name and the
// validity and asks where the certificate goes. It only collects and checks; the
// caller certifies (user_certify) with what it returns.
#pragma once

#include <QWizard>
#include <string>

#include "ca/certify.h"
#include "dialogs/form_page.h"
#include "gui/help_context.h"

class QPlainTextEdit;
class DnamePage;
class CertvalidityPage;
class SaveasPage;

// Tshowreq: the request as its description prints it, read-only in a fixed-pitch
// font. Nothing to check.
class ShowreqPage : public FormPage {
    Q_OBJECT

  public:
    explicit ShowreqPage(QWidget* parent = nullptr);
    std::optional<PageRefusal> check() override;

    std::string requestText;  // CR LF line ends, as certify_initial makes it

  protected:
    void fill_controls() override;

  private:
    QPlainTextEdit* text_;
};

// The help number of the Certify user command, remembered while the wizard exists.
inline constexpr int kCertifyUserHelpId = 5;

class CertifyWizard : public QWizard {
    Q_OBJECT

  public:
    // The page ids, in the order shown.
    enum PageId { kShowreqId, kDnameId, kCertvalidityId, kSaveasId };

    // The pages start from initial (certify_initial's values).
    explicit CertifyWizard(const CertifyRequest& initial, QWidget* parent = nullptr);
    ~CertifyWizard() override;

    ShowreqPage* showreq_page() const { return showreq_; }
    DnamePage* dname_page() const { return dname_; }
    CertvalidityPage* certvalidity_page() const { return certvalidity_; }
    SaveasPage* saveas_page() const { return saveas_; }

    // The pages' fields (the values of their last checks) into out.
    void take_values(CertifyRequest& out) const;
    // True when the person agreed that the file at the chosen output path is replaced:
    // in the save dialog of Browse, or in the question Finish asks about an existing
    // file.
    bool replace_confirmed() const { return replace_confirmed_; }

    // On Finish, after the page's check: a regular file at the output path is replaced
    // only when the person says so; No stays on the page to choose another name.
    bool validateCurrentPage() override;

  private:
    bool replace_confirmed_ = false;
    HelpContextScope help_{kCertifyUserHelpId};
    ShowreqPage* showreq_;
    DnamePage* dname_;
    CertvalidityPage* certvalidity_;
    SaveasPage* saveas_;
};
