// The shapes of the layout codes: a grid of equal cells, and the windows that
// cover one or more cells of it. Cell edges are integer fractions of the area,
// so the windows of a layout tile the area exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Types.h"

class CGridLayout {
public:
    // One window: its top-left grid cell and how many cells it spans.
    struct Span {
        int col;
        int row;
        int cols;
        int rows;
    };

    // An unknown code gives a layout with no windows (Valid() false).
    explicit CGridLayout(int32_t code);

    bool Valid() const { return !m_Spans.empty(); }
    int32_t Code() const { return m_nCode; }
    int Count() const { return static_cast<int>(m_Spans.size()); }
    int Columns() const { return m_nColumns; }
    int Rows() const { return m_nRows; }
    const Span& At(int index) const { return m_Spans[static_cast<size_t>(index)]; }

    // The cell rectangle of window index inside area.
    platform::Rect CellRect(const platform::Rect& area, int index) const;

    // Window count of a code; 0 for a code that is no layout.
    static int WindowCount(int32_t code);

private:
    int32_t m_nCode;
    int m_nColumns = 0;
    int m_nRows = 0;
    std::vector<Span> m_Spans;
};
