/*
 * Shows the open CA's roots in a sorted combo box together with the selected root's report. Every
 * read and change goes through run_command on the document's shared CommandBlock. Each action sets
 * the block's name, kind and command (and the file for an insert), runs the command, then clears
 * the per-command arguments. refill reloads the names from the configuration and selects one with
 * signals blocked, then show_selected fetches the report once. add_root and delete_root mark the
 * document modified on success and refill the list whether or not the command succeeded.
 */
#include "dialogs/manage_ca_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>

#include "ca/ca_document.h"
#include "commands/command_block.h"
#include "dialogs/report_view.h"
#include "forms/messages.h"
#include "gui/placement.h"
#include "gui/prompter.h"
#include "store/objects.h"

namespace {

// A name and file given to the engine are its -N and -I for one command only; they
// are cleared afterwards so no later command picks them up by mistake.
void clear_arguments(CommandBlock& block) {
    block.session.name.reset();
    block.io_file.reset();
    // show_selected tests output right after run_command, so a stale output left from an earlier
    // command would pass as a fresh report.
    block.output.reset();
}

// The list shows names as a sorted list box of the platform does: letters compared
// without case, equal ones in a fixed order.
void sort_names(QStringList& names) {
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        // Order is case-folded first, with an exact comparison only to break ties. "abc" precedes
        // "Abd", and for "Abc" against "abc" the tie falls to a < b, which puts "Abc" first
        // because 'A' sorts before 'a'.
        const int folded = a.compare(b, Qt::CaseInsensitive);
        return folded != 0 ? folded < 0 : a < b;
    });
}

}  // namespace

ManageCaDialog::ManageCaDialog(QWidget* parent, CaDocument& doc)
    : QDialog(parent), help_(kHelpContext), doc_(doc) {
    setObjectName(QStringLiteral("TmanageCA"));
    setWindowTitle(tr("Manage CA certificates"));

    roots_ = new QComboBox(this);
    roots_->setObjectName(QStringLiteral("roots"));
    // The combo box grows to fit its longest name but always keeps room for at least 24
    // characters.
    roots_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    roots_->setMinimumContentsLength(24);
    auto* roots_label = new QLabel(tr("CA c&ertificate:"), this);
    roots_label->setBuddy(roots_);

    auto* add_button = new QPushButton(tr("&Add..."), this);
    add_button->setObjectName(QStringLiteral("add"));
    delete_button_ = new QPushButton(tr("&Delete..."), this);
    delete_button_->setObjectName(QStringLiteral("delete"));
    // Neither button becomes the default when it takes focus, so Enter keeps reaching Close.
    for (QPushButton* b : {add_button, delete_button_}) b->setAutoDefault(false);

    report_ = new_report_view(this, QString(), QStringLiteral("report"));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close | QDialogButtonBox::Help, this);
    QPushButton* close = buttons->button(QDialogButtonBox::Close);
    close->setObjectName(QStringLiteral("close"));
    close->setDefault(true);
    // Close has the reject role, so clicking it or pressing Escape both end in QDialog::reject.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttons, &QDialogButtonBox::helpRequested, this, [] { request_context_help(); });

    connect(add_button, &QPushButton::clicked, this, &ManageCaDialog::add_root);
    connect(delete_button_, &QPushButton::clicked, this, &ManageCaDialog::delete_root);
    // Every change of selection, by the user or by code, reloads the report; refill blocks this
    // signal while it rebuilds the list.
    connect(roots_, &QComboBox::currentIndexChanged, this, [this] { show_selected(); });

    auto* top = new QHBoxLayout;
    top->addWidget(roots_label);
    top->addWidget(roots_, 1);
    top->addWidget(add_button);
    top->addWidget(delete_button_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(report_, 1);
    layout->addWidget(buttons);

    // refill runs before sizing so that fit_report_dialog measures the first root's report.
    refill();
    // Room for the first report's widest line (80 columns at least) and 24 of its lines.
    fit_report_dialog(this, report_, 80, 24);
    roots_->setFocus();
    place_on_show(this);
}

QString ManageCaDialog::selected_name() const {
    return roots_->currentText();
}

QStringList ManageCaDialog::names() const {
    QStringList out;
    for (int i = 0; i < roots_->count(); ++i) out << roots_->itemText(i);
    return out;
}

QString ManageCaDialog::report() const {
    return report_->toPlainText();
}

void ManageCaDialog::refill(const QString& name) {
    QStringList names;
    // Names are read fresh from the configuration's roots on every refill, so adds and deletes
    // show up without being tracked here.
    for (const std::string& n : object_names(doc_.block().config.get(), "roots"))
        names << QString::fromStdString(n);
    sort_names(names);
    {
        // One report for the final selection, not one per row added.
        const QSignalBlocker quiet(roots_);
        roots_->clear();
        roots_->addItems(names);
        const int at = roots_->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
        // An unknown or empty name falls back to the first row. An empty list gives -1, which
        // show_selected treats as no selection.
        roots_->setCurrentIndex(at >= 0 ? at : (names.isEmpty() ? -1 : 0));
    }
    delete_button_->setEnabled(!names.isEmpty());
    // Called directly because the blocker suppressed the index-change signal during the rebuild.
    show_selected();
}

void ManageCaDialog::show_selected() {
    report_->clear();
    if (roots_->currentIndex() < 0) return;
    CommandBlock& block = doc_.block();
    block.session.name = roots_->currentText().toStdString();
    block.kind = ObjectKind::kRoots;
    block.command = Command::kView;
    // Success needs both a true result and some output. A run that succeeds without output also
    // goes to the error dialog.
    if (run_command(block) && block.output) {
        report_->setPlainText(display_lines(QString::fromStdString(*block.output)));
        clear_arguments(block);
    } else {
        // Arguments are cleared before the error dialog shows, just as in the success branch.
        clear_arguments(block);
        error_dialog(this, kMsgDisplayObject, doc_.errors());
    }
}

void ManageCaDialog::add_root() {
    const FileDialogOptions options{tr("Open"), tr("Certificate files (*.crt)"),
                                    QStringLiteral("crt"), QString()};
    const QString file = prompter().open_file_name(this, options);
    if (file.isEmpty()) return;
    std::string name;
    // Cancelling either the file prompt or the name prompt returns before the block is touched.
    if (!prompter().object_name(this, name)) return;

    CommandBlock& block = doc_.block();
    block.session.name = name;
    block.io_file = file.toStdString();
    block.kind = ObjectKind::kRoots;
    block.command = Command::kInsert;
    const int inserted = run_command(block);
    clear_arguments(block);
    if (inserted) {
        doc_.mark_modified();
    } else {
        error_dialog(this, kMsgReadFile, doc_.errors());
    }
    // refill selects the new name when the insert stored it. After a failed insert that name is
    // absent, so the first row is selected instead.
    refill(QString::fromStdString(name));
}

void ManageCaDialog::delete_root() {
    if (!confirmation_box(this, kMsgDeleteCaCert)) return;
    if (roots_->currentIndex() < 0) return;

    CommandBlock& block = doc_.block();
    block.session.name = roots_->currentText().toStdString();
    block.kind = ObjectKind::kRoots;
    block.command = Command::kDelete;
    const int deleted = run_command(block);
    clear_arguments(block);
    if (deleted) {
        doc_.mark_modified();
    } else {
        error_dialog(this, kMsgDeleteObject, doc_.errors());
    }
    // No name is passed, so the first remaining root is selected, or none when the list is now
    // empty, which also disables Delete.
    refill();
}

void manage_ca_flow(QWidget* main_window, CaDocument& doc) {
    if (!ca_is_open(doc)) return;
    ManageCaDialog dialog(main_window, doc);
    // The exec result is ignored, because each add or delete has already been applied to the
    // document.
    dialog.exec();
}
