#include "GridLayout.h"

#include "wndgrid.h"

using platform::Rect;

CGridLayout::CGridLayout(int32_t code) : m_nCode(code) {
    auto grid = [this](int columns, int rows) {
        m_nColumns = columns;
        m_nRows = rows;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < columns; ++c) {
                m_Spans.push_back(Span{c, r, 1, 1});
            }
        }
    };
    switch (code) {
        case 1: grid(1, 1); break;
        case 4: grid(2, 2); break;
        case 9: grid(3, 3); break;
        case 16: grid(4, 4); break;
        case 24: grid(6, 4); break;
        case 25: grid(5, 5); break;
        case 36: grid(6, 6); break;
        case 48: grid(8, 6); break;
        case 49: grid(7, 7); break;
        case 64: grid(8, 8); break;
        case 8:
            // One window over 3 x 3 of a 4 x 4 grid, seven along the right and the bottom.
            m_nColumns = 4;
            m_nRows = 4;
            m_Spans = {{0, 0, 3, 3}, {3, 0, 1, 1}, {3, 1, 1, 1}, {3, 2, 1, 1},
                       {0, 3, 1, 1}, {1, 3, 1, 1}, {2, 3, 1, 1}, {3, 3, 1, 1}};
            break;
        case WGM_LAYOUT_TWO: grid(2, 1); break;
        case WGM_LAYOUT_ONE_PLUS_TWO:
            // One window over 2 x 2 of a 3 x 2 grid, two stacked at its right.
            m_nColumns = 3;
            m_nRows = 2;
            m_Spans = {{0, 0, 2, 2}, {2, 0, 1, 1}, {2, 1, 1, 1}};
            break;
        default: break;
    }
}

Rect CGridLayout::CellRect(const Rect& area, int index) const {
    if (index < 0 || index >= Count()) {
        return Rect{};
    }
    const Span& s = At(index);
    // 64-bit products: the area may be as wide as the window system allows.
    const int64_t w = area.width() > 0 ? area.width() : 0;
    const int64_t h = area.height() > 0 ? area.height() : 0;
    auto x = [&](int col) { return area.left + static_cast<int>(w * col / m_nColumns); };
    auto y = [&](int row) { return area.top + static_cast<int>(h * row / m_nRows); };
    return Rect{x(s.col), y(s.row), x(s.col + s.cols), y(s.row + s.rows)};
}

int CGridLayout::WindowCount(int32_t code) { return CGridLayout(code).Count(); }
