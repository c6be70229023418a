// The main window's client area: the issued-certificate list of the open CA with a
// filter field above it. It follows the document by itself (rows added, rows
// cleared); the main window calls fill after a CA was opened and owns the commands.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <vector>

class CaDocument;
class CertListModel;
class QAction;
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
    // The context menu's only item ("View..."); no menu while none is set. Not owned.
    void set_view_action(QAction* view);
    void focus_filter();  // Ctrl+F (the main window owns the shortcut); Escape leaves it
    // "N certificates" ("1 certificate"), or "M of N shown" while filtered. While the
    // rows of a fill are still coming, N counts those known so far.
    QString count_text() const;
    // Column widths from the settings "Column0".."Column3" (settings_read_int), else the
    // defaults; 0 is used as is and hides the column, a negative width counts as absent.
    void read_column_widths(const QSettings& s);
    void write_column_widths(QSettings& s) const;

    QTreeView* tree() const { return tree_; }
    QLineEdit* filter_edit() const { return filter_; }
    CertListModel* model() const { return model_; }

  signals:
    void selection_changed();
    void count_changed(const QString& text);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void apply_filter(const QString& text);
    void show_context_menu(const QPoint& pos);
    void counts_changed();

    CertListModel* model_;
    QLineEdit* filter_;
    QTreeView* tree_;
    QMenu* menu_;
    QAction* view_action_ = nullptr;
};
