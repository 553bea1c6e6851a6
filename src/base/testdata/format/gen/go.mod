module lkfmtgen

go 1.19
