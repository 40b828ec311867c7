// Pill, sort and scroll position outlive the library view, so coming back from
// a clip lands on the same list at the same place.

import type { LibraryFilter, LibraryPill, LibrarySort } from "./filter";

export interface FilterSource {
  libraryGameFilter: string | null;
  searchQuery: string;
}

class LibraryViewState {
  pill = $state<LibraryPill>("All");
  sort = $state<LibrarySort>("recent");
  scrollTop = 0;

  filterOf(store: FilterSource): LibraryFilter {
    return { pill: this.pill, sort: this.sort, game: store.libraryGameFilter, query: store.searchQuery };
  }

  reset(): void {
    this.pill = "All";
    this.sort = "recent";
    this.scrollTop = 0;
  }
}

export const libraryState = new LibraryViewState();
