/** The value of the range input an event came from. */
export const sliderValue = (event: Event): number => Number((event.currentTarget as HTMLInputElement).value);
