export * from "./model";
export { useGoal, useGoalRecord, useReadiness, useFollowStore, useFollowedValue, asStore } from "./hooks";
export { GoalPanel, type GoalPanelProps } from "./GoalPanel";
