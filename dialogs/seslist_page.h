// Tseslist, the sessions page of the new-user wizard and the defaults sheet: the CA's
// sessions in ten rows, the ones to install ticked, and New, Edit and Delete, which
// change the CA's configuration at once (whether the sheet is finished or not).
#pragma once

#include <array>
#include <functional>
#include <string>

#include "dialogs/form_page.h"
#include "forms/sessions_page.h"
#include "forms/user_defaults.h"

class QListWidget;
class QPushButton;

class SeslistPage : public FormPage {
    Q_OBJECT

  public:
    // ca: the CA's configuration, which the page lists and changes; it must outlive
    // the page. mark_modified: called after every change the page makes to it (the
    // document's mark_modified), so the page needs no CaDocument and also works on a
    // bare configuration.
    SeslistPage(Configuration& ca, std::function<void()> mark_modified, QWidget* parent = nullptr);

    // Never refuses: takes the ticked session rows into `sessions`.
    std::optional<PageRefusal> check() override;

    // Re-reads the CA's sessions into the rows; the ticks come from `sessions` again,
    // so ticks not yet taken in by a check are lost.
    void refresh();

    // The ten names to install, "" for an empty place: set before the page is shown,
    // read after the check.
    std::array<std::string, kSessionPlaces> sessions;

  protected:
    void fill_controls() override;

  private:
    int selected_row() const;
    void new_session();
    void edit_session();
    void delete_session();
    // After New, Edit or Delete: the change reaches the document and the rows.
    void changed();

    Configuration& ca_;
    std::function<void()> mark_modified_;
    SessionsPage shown_;
    QListWidget* list_;
    QPushButton* new_;
    QPushButton* edit_;
    QPushButton* delete_;
};
