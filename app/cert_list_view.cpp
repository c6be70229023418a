#include "app/cert_list_view.h"

#include <QAction>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QSettings>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <unordered_set>

#include "app/cert_list_model.h"
#include "app/settings.h"
#include "ca/ca_document.h"
#include "ca/cert_list.h"
#include "gui/prompter.h"

namespace {

QString column_setting(int column) {
    return QStringLiteral("Column%1").arg(column);
}

// Wide enough for "expires in 30 days".
constexpr int kStatusWidth = 110;

int default_width(int column) {
    return column < kCertListColumnCount ? kCertListColumns[column].default_width : kStatusWidth;
}

// The shown rows that are selected, top first, without asking for every selected index.
std::vector<int> selected_rows(const QItemSelectionModel* selection) {
    std::vector<int> rows;
    for (const QItemSelectionRange& range : selection->selection())
        for (int r = range.top(); r <= range.bottom(); ++r) rows.push_back(r);
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

}  // namespace

CertListView::CertListView(CaDocument& doc, QWidget* parent)
    : QWidget(parent),
      model_(new CertListModel(doc, this)),
      filter_(new QLineEdit(this)),
      status_(new QComboBox(this)),
      tree_(new QTreeView(this)),
      menu_(new QMenu(this)) {
    filter_->setObjectName("filter");
    filter_->setPlaceholderText(tr("Find by name or serial (Ctrl+F)"));
    filter_->setClearButtonEnabled(true);

    status_->setObjectName("statusFilter");
    // In CertListModel::StatusFilter's order.
    status_->addItems({tr("All"), tr("Valid"), tr("Expiring"), tr("Expired"), tr("Revoked")});
    status_->setToolTip(tr("Show only the certificates in this state"));
    status_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    auto* status_label = new QLabel(tr("&Show:"), this);
    status_label->setBuddy(status_);

    tree_->setObjectName("certList");
    tree_->setModel(model_);
    tree_->setRootIsDecorated(false);
    tree_->setItemsExpandable(false);
    tree_->setExpandsOnDoubleClick(false);
    // Every row has one line of text: lets the view lay out 100,000 rows without asking
    // each for its height.
    tree_->setUniformRowHeights(true);
    tree_->setAllColumnsShowFocus(true);
    tree_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree_->setSortingEnabled(false);
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    QHeaderView* header = tree_->header();
    header->setSectionsClickable(false);
    header->setSectionsMovable(false);
    // Each column keeps the width it was given, so the stored widths come back as they
    // were written; the last one also takes the rest of the window.
    header->setStretchLastSection(true);
    header->setMinimumSectionSize(0);
    for (int c = 0; c < CertListModel::kColumnCount; ++c)
        header->resizeSection(c, default_width(c));

    menu_->setObjectName("certListMenu");

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    auto* finders = new QHBoxLayout;
    finders->setSpacing(6);
    finders->addWidget(filter_, 1);
    finders->addWidget(status_label);
    finders->addWidget(status_);
    layout->addLayout(finders);
    layout->addWidget(tree_, 1);
    setTabOrder(filter_, status_);
    setTabOrder(status_, tree_);
    setFocusProxy(tree_);

    // Escape in the filter field empties it and goes back to the list.
    auto* leave_filter = new QAction(filter_);
    leave_filter->setShortcut(Qt::Key_Escape);
    leave_filter->setShortcutContext(Qt::WidgetShortcut);
    static_cast<QWidget*>(filter_)->addAction(leave_filter);
    connect(leave_filter, &QAction::triggered, this, [this] {
        filter_->clear();
        tree_->setFocus(Qt::ShortcutFocusReason);
    });

    connect(filter_, &QLineEdit::textChanged, this, &CertListView::apply_filter);
    connect(status_, &QComboBox::currentIndexChanged, this, &CertListView::apply_status);
    connect(tree_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &CertListView::selection_changed);
    connect(model_, &QAbstractItemModel::modelReset, this, &CertListView::selection_changed);
    connect(tree_, &QWidget::customContextMenuRequested, this, &CertListView::show_context_menu);
    // The count grows as the rows of a fill come in.
    connect(model_, &QAbstractItemModel::rowsInserted, this, &CertListView::counts_changed);
    // Told after the model's reset or insertion is over, not in the middle of it.
    connect(
        model_, &CertListModel::database_damaged, this,
        [this](const QString& line) {
            prompter().ask(this, window()->windowTitle(), line, QMessageBox::Ok, QMessageBox::Ok);
        },
        Qt::QueuedConnection);
    tree_->installEventFilter(this);

    // The document changes only on this thread: the list follows at once. The document
    // may outlive the list, and keeps its observers.
    QPointer<CertListView> self(this);
    CaListObserver observer;
    observer.row_added = [self](int32_t serial) {
        if (self) self->add_row(serial);
    };
    observer.rows_cleared = [self] {
        if (self) self->clear();
    };
    observer.row_changed = [self](int32_t serial) {
        if (!self) return;
        self->model_->refresh_row(serial);
        self->counts_changed();
        emit self->selection_changed();  // what the selection allows may have changed
    };
    doc.add_observer(std::move(observer));
}

CertListView::~CertListView() = default;

void CertListView::fill() {
    model_->fill();
    counts_changed();
}

void CertListView::add_row(int32_t serial) {
    model_->add_row(serial);
    counts_changed();
}

void CertListView::clear() {
    model_->clear();
    counts_changed();
}

bool CertListView::has_selection() const {
    return tree_->selectionModel()->hasSelection();
}

std::vector<int32_t> CertListView::selected_serials() const {
    std::vector<int32_t> serials;
    for (int row : selected_rows(tree_->selectionModel()))
        serials.push_back(model_->serial_at(row));
    return serials;
}

int CertListView::single_selected_row() const {
    const QItemSelection selection = tree_->selectionModel()->selection();
    int row = -1;
    for (const QItemSelectionRange& range : selection) {
        if (range.top() != range.bottom() || (row != -1 && row != range.top())) return -1;
        row = range.top();
    }
    return row;
}

void CertListView::set_view_action(QAction* view) {
    if (view_action_) menu_->removeAction(view_action_);
    view_action_ = view;
    if (view_action_) menu_->insertAction(menu_->actions().value(0), view_action_);
}

void CertListView::add_context_action(QAction* action) {
    menu_->addAction(action);
}

void CertListView::focus_filter() {
    filter_->setFocus(Qt::ShortcutFocusReason);
    filter_->selectAll();
}

QString CertListView::count_text() const {
    const int total = model_->total();
    if (model_->filtering()) return tr("%1 of %2 shown").arg(model_->shown()).arg(total);
    return total == 1 ? tr("1 certificate") : tr("%1 certificates").arg(total);
}

void CertListView::read_column_widths(const QSettings& s) {
    for (int c = 0; c < CertListModel::kColumnCount; ++c) {
        const std::optional<int> width = settings_read_int(s, column_setting(c));
        const bool usable = width && *width >= 0;
        // A hidden column stays hidden even where it would take the window's rest.
        tree_->header()->setSectionHidden(c, usable && *width == 0);
        tree_->header()->resizeSection(c, usable ? *width : default_width(c));
    }
}

void CertListView::write_column_widths(QSettings& s) const {
    for (int c = 0; c < CertListModel::kColumnCount; ++c)
        settings_write_int(s, column_setting(c), tree_->header()->sectionSize(c));
}

template <typename Change>
void CertListView::keeping_selection(Change change) {
    // A new filter resets the rows; the certificates that were selected and are still
    // shown stay selected.
    const std::vector<int32_t> selected = selected_serials();
    change();
    if (!selected.empty()) {
        const std::unordered_set<int32_t> wanted(selected.begin(), selected.end());
        QItemSelection keep;
        const int shown = model_->shown();
        const int last_column = CertListModel::kColumnCount - 1;
        for (int r = 0; r < shown; ++r) {
            if (!wanted.count(model_->serial_at(r))) continue;
            int end = r;  // one range for each run of selected rows
            while (end + 1 < shown && wanted.count(model_->serial_at(end + 1))) ++end;
            keep.select(model_->index(r, 0), model_->index(end, last_column));
            r = end;
        }
        tree_->selectionModel()->select(keep, QItemSelectionModel::Select);
    }
    counts_changed();
}

void CertListView::apply_filter(const QString& text) {
    keeping_selection([&] { model_->set_filter(text); });
}

void CertListView::apply_status(int choice) {
    keeping_selection(
        [&] { model_->set_status_filter(static_cast<CertListModel::StatusFilter>(choice)); });
}

bool CertListView::eventFilter(QObject* watched, QEvent* event) {
    // Select all means every certificate, also those a fill has not brought yet.
    if (watched == tree_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::SelectAll))
        model_->finish_fill();
    return QWidget::eventFilter(watched, event);
}

void CertListView::show_context_menu(const QPoint& pos) {
    if (menu_->actions().isEmpty()) return;
    menu_->popup(tree_->viewport()->mapToGlobal(pos));
}

void CertListView::counts_changed() {
    emit count_changed(count_text());
}
