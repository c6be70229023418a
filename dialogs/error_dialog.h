// The error dialog `telvoerror`: "Error:", the catalogue's headline of a failure and
// below it the detailed lines the failing layers and the crypto library left.
#pragma once

#include <QDialog>
#include <QString>

#include "gui/help_context.h"

class ErrorDialog : public QDialog {
    Q_OBJECT

  public:
    static constexpr int kHelpContext = 24310;

    // detail: the collected lines (CR LF line ends as error_detail_take gives them;
    // any other line end shows as well).
    ErrorDialog(QWidget* parent, int message_id, const QString& detail);
    // The same with a headline of its own.
    ErrorDialog(QWidget* parent, const QString& headline, const QString& detail);

  private:
    HelpContextScope help_;
};
