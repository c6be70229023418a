// The rows of the issued-certificate list: one per record of the open CA's database,
// newest at the top, with the texts the core makes for each cell. The rows come from
// the index the database keeps of its records (db_index_walk_back): a screenful first,
// the rest in idle-time steps, bottom rows last, so a list of 100,000 certificates
// opens as fast as one of ten, and a filter looks at names, dates and marks without
// decoding a certificate. When the index is not current (a copy of the CA, another
// program's write), the serials come from the records in the same steps instead, and a
// row's texts are asked of the core when the row is first shown or filtered; the first
// filter then makes the index afresh.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "ca/cert_find.h"
#include "ca/cert_index.h"
#include "ca/cert_list.h"

class CaDocument;

class CertListModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    explicit CertListModel(CaDocument& doc, QObject* parent = nullptr);
    ~CertListModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    // The core's columns and, last, the status ("valid", "expires in 3 days", "revoked").
    static constexpr int kStatusColumn = kCertListColumnCount;
    static constexpr int kColumnCount = kCertListColumnCount + 1;

    // DisplayRole: the cell's text. ForegroundRole and ToolTipRole: only for rows whose
    // certificate is revoked (the palette's disabled text), has expired or ends within
    // the core's "expiring soon" days (a red or an amber as light or dark as the
    // palette's text), with the status text as the tip. Nothing else.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    void multiData(const QModelIndex& index, QModelRoleDataSpan roles) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // Every record of the database, in the core's display order (the filter applies):
    // the top kFirstRows at once, the others appended at the bottom in steps of
    // kStepRows while the event loop is idle (rowsInserted).
    void fill();
    static constexpr size_t kFirstRows = 256;
    static constexpr size_t kStepRows = 2048;
    static constexpr int kFirstStepWait = 50;  // ms
    // True while the rows of a fill are still coming.
    bool loading() const { return loading_; }
    // Reads the rows still to come at once (for what needs every row, such as select
    // all).
    void finish_fill();

    // One more certificate, at the top; shown when it passes the filter.
    void add_row(int32_t serial);
    // No rows; a fill still coming stops.
    void clear();

    // Shows only the rows whose serial or subject contains text, letters in any case;
    // an empty text shows every row. The rows' order stays. A filter reads the rows of a
    // fill still coming first.
    void set_filter(const QString& text);
    const QString& filter() const { return filter_; }

    // Which states are shown, as the status filter offers them (CertFind's choices).
    enum class StatusFilter { kAll, kValid, kExpiring, kExpired, kRevoked };
    void set_status_filter(StatusFilter status);
    StatusFilter status_filter() const { return status_; }
    // True while the text or the status filter hides rows that do not pass.
    bool filtering() const { return !filter_utf8_.empty() || status_ != StatusFilter::kAll; }

    // The record of serial was marked (revoked, superseded): its texts are asked again,
    // and it leaves the shown rows when it no longer passes the filter (or comes back
    // when it now does).
    void refresh_row(int32_t serial);

    // The rows known so far (all of them once loading() is false).
    int total() const { return static_cast<int>(serials_.size()); }
    int shown() const { return static_cast<int>(shown_.size()); }
    // The serial of shown row r (0 <= r < shown()).
    int32_t serial_at(int row) const;
    // The marks of shown row r (its texts are kept, so asking again costs nothing).
    const RecordMarks& marks_at(int row) const { return row_texts(shown_[row]).marks; }

    // How many rows' texts were asked of the core since the last fill or clear: rows
    // that were never shown or filtered cost nothing.
    long rows_computed() const { return rows_computed_; }
    // How many certificates were decoded for rows since the last fill or clear (rows
    // made from the index decode none).
    long records_decoded() const { return records_decoded_; }
    // True while the rows come from the database's index.
    bool from_index() const { return from_index_; }

  signals:
    // A read of the database met a damaged page: the rows end there, and line
    // ("certificate database PATH is damaged") is told once per CA opened.
    void database_damaged(const QString& line);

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
    // Up to max more serials of the fill at the bottom of order_ (not shown_); returns
    // how many came. From the index, a step may bring more (whole chunks).
    size_t take_serials(size_t max);
    // Appends stored index i for serial (with its index entry, when from the index).
    void append(int32_t serial, const CertIndexEntry* entry);
    // The index turned out damaged in the middle of a fill: the fill starts again from
    // the records.
    void restart_from_records();
    void fill_from(bool index);
    // The search the filters make, prepared once for every row.
    void update_find();
    CertFindPrepared find_;
    // The index entry of a record as it is now.
    CertIndexEntry entry_of(int32_t serial) const;
    void take_step();  // the timer's: one step, its rows appended to the shown ones
    void reset_rows();

    CaDocument& doc_;
    // Serials in the order they became known; a row's stored index is its place here.
    std::vector<int32_t> serials_;
    mutable std::vector<std::unique_ptr<CertListRow>> cache_;  // by stored index
    // While from_index_: what the index holds of each row, by stored index.
    bool from_index_ = false;
    bool index_failed_ = false;
    // What is kept of each index entry: the entry without its name and folded name,
    // which go into one buffer for all rows (a string of their own for each of
    // 100,000 rows cost more than the rest of a fill).
    struct Text {
        uint32_t at = 0;
        int32_t size = -1;  // none
    };
    struct Kept {
        int32_t serial = 0;
        bool readable = false;
        CertIndexEntry::TimeCell issued_form{}, expires_form{};
        std::optional<int64_t> not_before, not_after;
        RecordMarks marks;
        Text subject, folded, issued, expires;  // the time texts when kept as text
    };
    Text put_text(std::string_view text);
    std::string_view text_of(const Text& text) const;
    Kept keep(const CertIndexEntry& entry);
    CertIndexEntry entry_at(size_t i) const;  // whole again
    CertFindFields find_fields(size_t i) const;
    std::vector<Kept> entries_;
    std::string texts_;
    DbIndexWalk index_walk_;
    mutable long records_decoded_ = 0;
    std::vector<uint32_t> order_;  // stored indices of every row, top first
    std::vector<uint32_t> shown_;  // stored indices of the shown rows, top first
    QString filter_;
    std::string filter_utf8_;
    StatusFilter status_ = StatusFilter::kAll;
    mutable long rows_computed_ = 0;

    // A fill still coming. It runs only while no filter is set (a filter reads the rest
    // first), so its rows go at the bottom of the shown ones.
    bool loading_ = false;
    CertListWalk walk_;
    std::unordered_set<int32_t> added_while_loading_;  // the walk may meet them again
    QTimer step_timer_;
    bool damage_told_ = false;
    // After a read: a damaged file stops the fill and is told once.
    void note_damage();
};
