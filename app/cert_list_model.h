// The rows of the issued-certificate list: one per record of the open CA's database,
// newest at the top, with the texts the core makes for each cell. A row's texts are
// asked of the core only when the row is first shown or filtered, and then kept, so a
// list of 100,000 certificates opens as fast as one of ten.
#pragma once

#include <QAbstractTableModel>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ca/cert_list.h"

class CaDocument;

class CertListModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    explicit CertListModel(CaDocument& doc, QObject* parent = nullptr);
    ~CertListModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    // DisplayRole: the cell's text. ForegroundRole and ToolTipRole: only for rows whose
    // certificate has expired or ends within the core's "expiring soon" days, red or
    // amber and the status text ("expired", "expires in 3 days"). Nothing else.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    void multiData(const QModelIndex& index, QModelRoleDataSpan roles) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // Every record of the database, in the core's display order (the filter applies).
    void fill();
    // One more certificate, at the top; shown when it passes the filter.
    void add_row(int32_t serial);
    // No rows.
    void clear();

    // Shows only the rows whose serial or subject contains text, letters in any case;
    // an empty text shows every row. The rows' order stays.
    void set_filter(const QString& text);
    const QString& filter() const { return filter_; }

    int total() const { return static_cast<int>(serials_.size()); }
    int shown() const { return static_cast<int>(shown_.size()); }
    // The serial of shown row r (0 <= r < shown()).
    int32_t serial_at(int row) const;

    // While paused the model never touches the database: a row whose texts are not
    // kept shows empty cells (and is not kept), a fill or a filter change waits, and a
    // new row waits too when a filter is set. Unpausing does what waited and repaints
    // the shown rows. For the time another thread writes the database.
    void set_paused(bool paused);
    bool paused() const { return paused_; }

    // How many rows' texts were asked of the core since the last fill or clear: rows
    // that were never shown or filtered cost nothing.
    long rows_computed() const { return rows_computed_; }

  private:
    // The row behind stored index i (computed on first use).
    const CertListRow& row_texts(size_t i) const;
    QVariant cell_data(const QModelIndex& index, int role) const;
    bool passes(size_t i) const;
    // Before a filter looks at every row: when many rows are not kept yet, all of them
    // are read in one pass over the database rather than one lookup each.
    void fill_cache();
    static constexpr size_t kBulkFrom = 1000;
    void rebuild_shown();

    CaDocument& doc_;
    // Serials in the order they were added (the database walk, then add_row): the list
    // shows them last first, so a new row is appended here and lands on top.
    std::vector<int32_t> serials_;
    mutable std::vector<std::unique_ptr<CertListRow>> cache_;  // by stored index
    std::vector<uint32_t> shown_;  // stored indices of the shown rows, top first
    QString filter_;
    std::string filter_utf8_;
    mutable long rows_computed_ = 0;

    bool paused_ = false;
    bool fill_waiting_ = false;
    std::optional<QString> filter_waiting_;
    std::vector<int32_t> rows_waiting_;  // add_row while paused and filtered
};
