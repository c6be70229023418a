// The main window's client area: the issued-certificate list of the open CA with a
// filter field and a status filter above it. It follows the document by itself (rows
// added, marked or cleared); the main window calls fill after a CA was opened and owns
// the commands.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <vector>

class CaDocument;
class CertListModel;
class QAction;
class QComboBox;
class QLineEdit;
class QMenu;
class QSettings;
class QTreeView;

class CertListView : public QWidget {
    Q_OBJECT

  public:
    // Registers itself as an observer of doc, which must outlive it.
    explicit CertListView(CaDocument& doc, QWidget* parent = nullptr);
    ~CertListView() override;

    void fill();                                    // after a CA was opened
    void add_row(int32_t serial);                   // a certificate was issued
    void clear();                                   // the document was discarded
    bool has_selection() const;                     // cheap at any selection size
    std::vector<int32_t> selected_serials() const;  // display order
    // The shown row when exactly one is selected; -1 otherwise. Cheap at any size.
    int single_selected_row() const;
    // The context menu's first item ("View..."). Not owned. No menu shows while it has
    // no item.
    void set_view_action(QAction* view);
    // Further items of the context menu, below View, in the order added. Not owned.
    void add_context_action(QAction* action);
    void focus_filter();  // Ctrl+F (the main window owns the shortcut); Escape leaves it
    // "N certificates" ("1 certificate"), or "M of N shown" while either filter hides rows. While
    // the rows of a fill are still coming, N counts those known so far.
    QString count_text() const;
    // Column widths from the settings "Column0".."Column4" (settings_read_int), else the
    // defaults; 0 is used as is and hides the column, a negative width counts as absent.
    void read_column_widths(const QSettings& s);
    void write_column_widths(QSettings& s) const;

    QTreeView* tree() const { return tree_; }
    QLineEdit* filter_edit() const { return filter_; }
    // All, Valid, Expiring, Expired, Revoked (CertListModel::StatusFilter's order).
    QComboBox* status_combo() const { return status_; }
    CertListModel* model() const { return model_; }

  signals:
    void selection_changed();
    void count_changed(const QString& text);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void apply_filter(const QString& text);
    void apply_status(int choice);
    // Runs change (which resets the model's rows) keeping the selected rows that stay.
    template <typename Change>
    void keeping_selection(Change change);
    void show_context_menu(const QPoint& pos);
    void counts_changed();

    CertListModel* model_;
    QLineEdit* filter_;
    QComboBox* status_;
    QTreeView* tree_;
    QMenu* menu_;
    QAction* view_action_ = nullptr;
};
