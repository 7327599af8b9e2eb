/*
 * Shows the call history's rows in a Qt tree view. CallTableModel holds only a reference to the
 * CallListModel and reads texts, images and ids from it on each query, so refresh() needs no
 * copying: it only resets the model. CallListView sizes each column from a sample text at
 * construction. widenFor then raises the stored widths as rows arrive and sets a flag that the
 * modelReset handler uses to fit the time and count columns after the next refresh(). State and
 * kind icons are made on first use and cached.
 */
#include "client/window/call_list_view.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QMouseEvent>
#include <algorithm>

#include "client/window/svg_icons.h"

namespace orvelin::client {

namespace {

constexpr int kImageWidth = 16;
constexpr int kImageHeight = 14;

}  // namespace

// Each state's image is built on its first request and kept in a function-local cache; a state
// outside 0 to kCallStateCount-1 gets a null icon.
QIcon callStateIcon(int state) {
    if (state < 0 || state >= int(kCallStateCount)) return {};
    static std::array<QIcon, kCallStateCount> icons;
    if (icons[state].isNull()) icons[state] = svgIcon(callStateResource(state));
    return icons[state];
}

// Kinds 0 to 2 only; any other value shows no image.
QIcon callKindIcon(int kind) {
    if (kind < 0 || kind > 2) return {};
    static std::array<QIcon, 3> icons;
    if (icons[kind].isNull()) icons[kind] = svgIcon(callKindResource(kind));
    return icons[kind];
}

CallTableModel::CallTableModel(const CallListModel& rows, QObject* parent)
    : QAbstractTableModel(parent), rows_(rows) {}

int CallTableModel::rowCount(const QModelIndex& parent) const {
    // A flat table: a valid parent has no rows, so the view never shows children under a call.
    return parent.isValid() ? 0 : int(rows_.rows().size());
}

int CallTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kCallColumnCount;
}

QVariant CallTableModel::data(const QModelIndex& index, int role) const {
    // Rejects an index made before a reset that no longer fits the current rows.
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= kCallColumnCount)
        return {};
    const CallRow& row = rows_.rows()[std::size_t(index.row())];
    switch (role) {
        case Qt::DisplayRole:
            return QString::fromStdString(row.text[std::size_t(index.column())]);
        case Qt::DecorationRole:
            // The time column carries the state image and the called column the kind image; other
            // columns have none.
            if (index.column() == kColumnTime) return callStateIcon(row.stateImage);
            if (index.column() == kColumnCalled) return callKindIcon(row.image);
            return {};
        case kIdRole:
            return QVariant::fromValue<quint32>(row.id);
        case kStateRole:
            return QVariant::fromValue<quint32>(row.state);
        case Qt::ToolTipRole:
            if (index.column() == kColumnTime)
                return QString::fromUtf8(std::string(callStateName(row.state)).c_str());
            return {};
        default:
            return {};
    }
}

QVariant CallTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= kCallColumnCount)
        return {};
    return QString::fromUtf8(kCallColumnHeadings[std::size_t(section)].data(),
                             int(kCallColumnHeadings[std::size_t(section)].size()));
}

void CallTableModel::refresh() {
    // Nothing lies between begin and end because rows_ is a reference that has already changed;
    // the reset makes the view drop its persistent indexes, selection included, and read every row
    // again.
    beginResetModel();
    endResetModel();
}

std::uint32_t CallTableModel::idAt(int row) const {
    if (row < 0 || row >= rowCount()) return 0;
    return rows_.rows()[std::size_t(row)].id;
}

CallListView::CallListView(CallTableModel& model, QWidget* parent)
    : QTreeView(parent), model_(model) {
    setObjectName("CallList");
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setIconSize(QSize(kImageWidth, kImageHeight));
    setModel(&model_);
    header()->setSectionsMovable(true);  // the user may reorder columns
    const QFontMetrics metrics(font());
    for (int c = 0; c < kCallColumnCount; ++c) {
        // Example: a sample 120 px wide in column 0 gets 120 + 16 + 8 = 144 px, and its stored
        // width is int(144 × 1.2) = 172.
        const int width = metrics.horizontalAdvance(QString::fromLatin1(kColumnSamples[std::size_t(c)])) +
                          (c < 2 ? kImageWidth + 8 : 8);
        setColumnWidth(c, width);
        minWidths_[std::size_t(c)] = int(width * kColumnMinFactors[std::size_t(c)]);
    }
    // Kept apart because the comment column may be the stretched last section, where columnWidth
    // would report the stretch.
    commentWidth_ = columnWidth(kColumnComment);
    // After the view has read the rows again (its own reset runs first).
    connect(&model_, &QAbstractItemModel::modelReset, this, [this] {
        // The fit runs once for each widenFor, not on every reset.
        if (!fitPending_) return;
        fitPending_ = false;
        resizeColumnToContents(kColumnTime);
        resizeColumnToContents(kColumnCount);
    });
}

std::vector<std::uint32_t> CallListView::selectedIds() const {
    // selectedRows lists rows in the order they were selected; sorting puts them top to bottom.
    std::vector<int> rows;
    for (const QModelIndex& index : selectionModel()->selectedRows()) rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    std::vector<std::uint32_t> ids;
    for (int r : rows) ids.push_back(model_.idAt(r));
    return ids;
}

std::uint32_t CallListView::firstSelectedId() const {
    const std::vector<std::uint32_t> ids = selectedIds();
    return ids.empty() ? 0 : ids.front();
}

void CallListView::autosizeColumn(int column) {
    if (column < 0 || column >= kCallColumnCount) return;
    resizeColumnToContents(column);
    if (column == kColumnComment)
        commentWidth_ = std::max(sizeHintForColumn(column), header()->sectionSizeHint(column));
}

void CallListView::mousePressEvent(QMouseEvent* event) {
    // Without this early accept, QTreeView would handle the right press and reduce the selection
    // to the pressed row.
    if (event->button() == Qt::RightButton && selectionModel()->selectedRows().size() > 1) {
        event->accept();  // the context menu still follows the press
        return;
    }
    QTreeView::mousePressEvent(event);
}

int CallListView::presentWidth(int column) const {
    if (column == kColumnComment) return commentWidth_;
    // Once the user has dragged another column to the end, that one stretches instead:
    // its stored width stands for it.
    const QHeaderView* h = header();
    if (h->stretchLastSection() && h->logicalIndex(h->count() - 1) == column)
        return minWidths_[std::size_t(column)];
    return columnWidth(column);
}

void CallListView::widenFor(const CallRow& row) {
    const QFontMetrics metrics(font());
    for (int c = 0; c < kCallColumnCount; ++c) {
        int text = metrics.horizontalAdvance(QString::fromStdString(row.text[std::size_t(c)]));
        if (c == kColumnTime) text += kTimeImageRoom;
        // Example: a time text of 100 px becomes 125 with the image room and 150 after the 1.2
        // factor; a present width of 172 keeps the stored 172.
        const int wanted = int(text * kColumnMinFactors[std::size_t(c)]);
        minWidths_[std::size_t(c)] = std::max(presentWidth(c), wanted);
    }
    // Only these three columns take the stored widths at once; the comment keeps its own.
    for (const int c : {kColumnCalled, kColumnCallerNumber, kColumnCallerName})
        setColumnWidth(c, minWidths_[std::size_t(c)]);
    // The caller must call refresh() afterwards, or the fit waits until some later reset.
    fitPending_ = true;
}

}  // namespace orvelin::client
