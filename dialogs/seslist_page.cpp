/*
 * Builds the sessions page: a fixed list of kSessionPlaces checkable rows beside New, Edit and
 * Delete buttons, placed in the base page's form. The rows come from the core's
 * sessions_page_refresh, which pairs the CA's sessions with the names in `sessions`. check copies
 * the ticks back into shown_ and lets sessions_page_check turn them into `sessions`. The buttons
 * change the CA through the session editor or session_remove, and each change calls mark_modified_
 * and refreshes the rows.
 */
#include "dialogs/seslist_page.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

#include "dialogs/session_editor.h"
#include "forms/messages.h"
#include "gui/prompter.h"
#include "store/sessions.h"

SeslistPage::SeslistPage(Configuration& ca, std::function<void()> mark_modified, QWidget* parent)
    : FormPage(tr("Sessions"), {}, parent), ca_(ca), mark_modified_(std::move(mark_modified)) {
    // The page has no hint lines; its list takes their room.
    if (auto* hint = findChild<QLabel*>(QStringLiteral("hint"))) hint->hide();

    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("sessionList"));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setUniformItemSizes(true);
    // The rows are made once here and never added or removed; refresh only rewrites their text and
    // ticks.
    for (int i = 0; i < kSessionPlaces; ++i) {
        auto* item = new QListWidgetItem(list_);
        // Checkable as well as selectable: the tick chooses installation, the selection chooses
        // the row Edit and Delete act on.
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    }
    // All ten rows at once, without a scroll bar.
    list_->setFixedHeight(list_->sizeHintForRow(0) * kSessionPlaces + 2 * list_->frameWidth() + 4);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    auto* caption = new QLabel(tr("&Install sessions:"), this);
    caption->setBuddy(list_);

    new_ = new QPushButton(tr("Ne&w..."), this);
    new_->setObjectName(QStringLiteral("newSession"));
    edit_ = new QPushButton(tr("&Edit..."), this);
    edit_->setObjectName(QStringLiteral("editSession"));
    delete_ = new QPushButton(tr("&Delete..."), this);
    delete_->setObjectName(QStringLiteral("deleteSession"));
    // Enter in the wizard means Next, not a second session.
    for (QPushButton* b : {new_, edit_, delete_}) b->setAutoDefault(false);
    connect(new_, &QPushButton::clicked, this, &SeslistPage::new_session);
    connect(edit_, &QPushButton::clicked, this, &SeslistPage::edit_session);
    connect(delete_, &QPushButton::clicked, this, &SeslistPage::delete_session);
    // A double click on a session is the quick way to Edit.
    connect(list_, &QListWidget::itemDoubleClicked, this, &SeslistPage::edit_session);

    auto* buttons = new QVBoxLayout;
    buttons->addWidget(new_);
    buttons->addWidget(edit_);
    buttons->addWidget(delete_);
    buttons->addStretch(1);

    auto* row = new QHBoxLayout;
    row->addWidget(list_, 1);
    row->addLayout(buttons);

    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(caption);
    column->addLayout(row);
    auto* box = new QWidget(this);
    box->setLayout(column);
    // The base page keeps its controls in its form; the list spans it.
    if (auto* form = findChild<QFormLayout*>()) form->addRow(box);

    setTabOrder(list_, new_);
    setTabOrder(new_, edit_);
    setTabOrder(edit_, delete_);
}

void SeslistPage::fill_controls() {
    refresh();
}

void SeslistPage::refresh() {
    // shown_ keeps the rows as shown, so check and the buttons take names from it rather than from
    // the list widget.
    shown_ = sessions_page_refresh(ca_, sessions);
    for (int i = 0; i < kSessionPlaces; ++i) {
        QListWidgetItem* item = list_->item(i);
        item->setText(QString::fromStdString(shown_.rows[i].text));
        item->setCheckState(shown_.rows[i].ticked ? Qt::Checked : Qt::Unchecked);
    }
    // New is enabled only when the refresh result says so.
    new_->setEnabled(shown_.new_enabled);
}

std::optional<PageRefusal> SeslistPage::check() {
    set_up();
    for (int i = 0; i < kSessionPlaces; ++i) {
        // Ticks go into shown_ first because sessions_page_check is given shown_ alone.
        shown_.rows[i].ticked = list_->item(i)->checkState() == Qt::Checked;
    }
    sessions = sessions_page_check(shown_);
    return std::nullopt;
}

int SeslistPage::selected_row() const {
    const QList<QListWidgetItem*> selected = list_->selectedItems();
    // -1 when nothing is selected; sessions_page_row_acts then decides whether Edit or Delete does
    // anything.
    return selected.isEmpty() ? -1 : list_->row(selected.first());
}

void SeslistPage::new_session() {
    // New passes an empty name to the editor; the rows are refreshed only if the editor was
    // accepted.
    if (open_session_editor(ca_, std::string(), this)) changed();
}

void SeslistPage::edit_session() {
    const int row = selected_row();
    if (!sessions_page_row_acts(shown_, row)) return;
    if (open_session_editor(ca_, shown_.rows[row].text, this)) changed();
}

void SeslistPage::delete_session() {
    const int row = selected_row();
    if (!sessions_page_row_acts(shown_, row)) return;
    if (!confirmation_box(this, kMsgDeleteSession)) return;
    // A refused delete is not reported: the rows show what the CA holds.
    session_remove(&ca_, shown_.rows[row].text.c_str());
    changed();
}

void SeslistPage::changed() {
    // mark_modified_ may be empty, e.g. when the page works on a bare configuration; the call is
    // then skipped.
    if (mark_modified_) mark_modified_();
    refresh();
}
